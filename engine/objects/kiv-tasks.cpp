// Running work on the thread of a given kind: the program's UI thread, the graphics
// thread, the audio thread or the destruction task queue's worker.

#include "objects/kiv-internal.h"

#include "foundation/base.h"
#include "foundation/mutex-guard.h"
#include "foundation/threading.h"

namespace {

thread_local bool is_ui_thread = false;
thread_local bool is_graphics_thread = false;
thread_local bool is_audio_thread = false;

struct task_wait_info {
	kiv_task_t task;
	void *param;
	os_event_t *event;
};

void task_wait_callback(void *param)
{
	struct task_wait_info *info = (struct task_wait_info *)param;
	if (info->task)
		info->task(info->param);
	os_event_signal(info->event);
}

void set_ui_thread(void *)
{
	is_ui_thread = true;
}

// Whether a waiting caller would ever be woken: the kind is known and its thread exists.
bool task_thread_exists(enum kiv_task_type type)
{
	switch (type) {
	case KIV_TASK_GRAPHICS:
		return kiv->video.thread_initialized;
	case KIV_TASK_AUDIO:
		return kiv->audio.audio != nullptr;
	case KIV_TASK_DESTROY:
		return kiv->destruction_task_thread != nullptr;
	default:
		return false;
	}
}

void push_task(pthread_mutex_t *mutex, struct deque *tasks, kiv_task_t task, void *param)
{
	struct kiv_task_info info = {task, param};
	mutex_guard lock(mutex);
	deque_push_back(tasks, &info, sizeof(info));
}

// The graphics thread runs what it holds before it ends and accepts nothing afterwards, so
// a caller waiting on a graphics task is never left blocked.
bool push_graphics_task(kiv_task_t task, void *param)
{
	struct kiv_task_info info = {task, param};
	mutex_guard lock(&kiv->video.task_mutex);
	if (kiv->video.tasks_closed) {
		blog(LOG_WARNING, "kiv_queue_task: the graphics thread has ended, task not run");
		return false;
	}
	deque_push_back(&kiv->video.tasks, &info, sizeof(info));
	return true;
}

} // namespace

void kiv_mark_graphics_thread(void)
{
	is_graphics_thread = true;
}

void kiv_mark_audio_thread(void *)
{
	is_audio_thread = true;
}

bool kiv_in_task_thread(enum kiv_task_type type)
{
	switch (type) {
	case KIV_TASK_UI:
		return is_ui_thread;
	case KIV_TASK_GRAPHICS:
		return is_graphics_thread;
	case KIV_TASK_AUDIO:
		return is_audio_thread;
	case KIV_TASK_DESTROY:
		return kiv && os_task_queue_inside(kiv->destruction_task_thread);
	default:
		return false;
	}
}

void kiv_queue_task(enum kiv_task_type type, kiv_task_t task, void *param, bool wait)
{
	if (!kiv)
		return;

	if (type == KIV_TASK_UI) {
		if (kiv->ui_task_handler)
			kiv->ui_task_handler(task, param, wait);
		else
			blog(LOG_ERROR, "UI task could not be queued, there's no UI task handler!");
		return;
	}

	if (kiv_in_task_thread(type)) {
		task(param);
		return;
	}

	if (wait) {
		// Nothing would ever signal the event: an unknown kind, or a graphics or audio
		// thread that does not exist yet. Running the task later would outlive the
		// caller's parameter, so it is not queued at all.
		if (!task_thread_exists(type)) {
			if (type >= KIV_TASK_GRAPHICS && type <= KIV_TASK_DESTROY)
				blog(LOG_WARNING, "kiv_queue_task: no thread runs tasks of kind %d yet, task not run",
				     (int)type);
			return;
		}

		struct task_wait_info info = {task, param, nullptr};
		if (os_event_init(&info.event, OS_EVENT_TYPE_MANUAL) != 0)
			return;
		if (type == KIV_TASK_GRAPHICS) {
			if (!push_graphics_task(task_wait_callback, &info)) {
				os_event_destroy(info.event);
				return;
			}
		} else {
			kiv_queue_task(type, task_wait_callback, &info, false);
		}
		os_event_wait(info.event);
		os_event_destroy(info.event);
		return;
	}

	switch (type) {
	case KIV_TASK_GRAPHICS:
		push_graphics_task(task, param);
		break;
	case KIV_TASK_AUDIO:
		push_task(&kiv->audio.task_mutex, &kiv->audio.tasks, task, param);
		break;
	case KIV_TASK_DESTROY:
		os_task_queue_queue_task(kiv->destruction_task_thread, (os_task_t)task, param);
		break;
	default:
		break;
	}
}

void kiv_set_ui_task_handler(kiv_task_handler_t handler)
{
	if (!kiv)
		return;
	kiv->ui_task_handler = handler;
	kiv_queue_task(KIV_TASK_UI, set_ui_thread, nullptr, false);
}

bool kiv_wait_for_destroy_queue(void)
{
	if (!kiv || !kiv->video.thread_initialized || !kiv->audio.audio)
		return false;

	struct task_wait_info info = {};
	if (os_event_init(&info.event, OS_EVENT_TYPE_AUTO) != 0)
		return false;

	// An empty task on each queue: once it has run, everything queued before it has too.
	if (push_graphics_task(task_wait_callback, &info))
		os_event_wait(info.event);
	kiv_queue_task(KIV_TASK_AUDIO, task_wait_callback, &info, false);
	os_event_wait(info.event);
	os_event_destroy(info.event);

	return os_task_queue_wait(kiv->destruction_task_thread);
}
