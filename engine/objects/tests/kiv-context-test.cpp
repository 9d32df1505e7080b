// Object headers, name and UUID registries, unique names, strong and weak references,
// under concurrent use. A small private object kind stands in for the engine's objects.

#include "engine-fixture.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "objects/kiv-context.h"

namespace {

// The header comes first, with id right after it. kiv_obj_get_id gets nothing but an object
// pointer and returns this id, so keep the order. destroyed may be null; otherwise it counts
// destructions.
struct test_object {
	struct kiv_context context;
	const char *id;
	std::atomic<int> *destroyed;
};

struct test_registry {
	pthread_mutex_t mutex;
	struct kiv_context *by_name = nullptr;
	struct kiv_context *by_uuid = nullptr;

	test_registry()
	{
		pthread_mutexattr_t attr;
		pthread_mutexattr_init(&attr);
		// Recursive, so a thread that already holds the mutex can lock it again without blocking
		// itself.
		pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
		pthread_mutex_init(&mutex, &attr);
		pthread_mutexattr_destroy(&attr);
	}
	~test_registry() { pthread_mutex_destroy(&mutex); }
};

// Global because the destroy callback receives the object alone and has no other way to reach the
// registry.
test_registry *current_registry = nullptr;

void test_object_destroy(void *object)
{
	test_object *obj = (test_object *)object;
	// The object leaves both tables before its memory is freed. In the other order a lookup from
	// another thread could reach a freed header.
	kiv_context_remove_name(&obj->context, &current_registry->mutex, &current_registry->by_name);
	kiv_context_remove_uuid(&obj->context, &current_registry->mutex, &current_registry->by_uuid);
	if (obj->destroyed)
		++*obj->destroyed;
	kiv_context_free(&obj->context);
	bfree(obj);
}

test_object *create_object(const char *name, const char *uuid = nullptr, bool is_private = false,
			   enum kiv_obj_type type = KIV_OBJ_TYPE_SOURCE, std::atomic<int> *destroyed = nullptr)
{
	test_object *obj = (test_object *)bzalloc(sizeof(test_object));
	// A failed init leaves nothing registered, so freeing the bare block is enough.
	if (!kiv_context_init(&obj->context, type, nullptr, name, uuid, nullptr, is_private)) {
		bfree(obj);
		return nullptr;
	}
	obj->id = "test_object";
	obj->destroyed = destroyed;
	// The control block is set before the object enters a table, because find_by_name on another
	// thread reads control->object as soon as the entry is visible.
	kiv_context_init_control(&obj->context, obj, test_object_destroy);
	if (obj->context.uuid)
		kiv_context_insert_uuid(&obj->context, &current_registry->mutex, &current_registry->by_uuid);
	if (!is_private)
		kiv_context_insert_name(&obj->context, &current_registry->mutex, &current_registry->by_name);
	return obj;
}

test_object *find_by_name(const char *name)
{
	// The reference is taken while the mutex is held. After unlocking, another thread could
	// release the last reference and free the object. An object already being destroyed yields
	// null, the same as a missing name. The name itself must not be null, since strlen reads it.
	pthread_mutex_lock(&current_registry->mutex);
	struct kiv_context *found = nullptr;
	HASH_FIND(hh, current_registry->by_name, name, strlen(name), found);
	void *ref = found ? kiv_object_get_ref(found->control->object) : nullptr;
	pthread_mutex_unlock(&current_registry->mutex);
	return (test_object *)ref;
}

// Counts warnings written from several threads at once (the shared capture is for one thread).
class ConcurrentWarningCount {
public:
	ConcurrentWarningCount()
	{
		base_get_log_handler(&old_handler_, &old_param_);
		base_set_log_handler(count, this);
	}
	~ConcurrentWarningCount() { base_set_log_handler(old_handler_, old_param_); }
	// The log system holds a pointer to this object, so a copy would restore the old handler a
	// second time.
	ConcurrentWarningCount(const ConcurrentWarningCount &) = delete;
	ConcurrentWarningCount &operator=(const ConcurrentWarningCount &) = delete;

	std::atomic<int> warnings{0};

private:
	// Static, since the log system takes a plain function and passes the object back as param.
	// Messages are counted and dropped, not passed on, so the fixture's capture does not see them.
	static void count(int level, const char *, va_list, void *param)
	{
		if (level == LOG_WARNING)
			static_cast<ConcurrentWarningCount *>(param)->warnings++;
	}
	log_handler_t old_handler_ = nullptr;
	void *old_param_ = nullptr;
};

class ContextTest : public EngineTest {
protected:
	void SetUp() override
	{
		EngineTest::SetUp();
		current_registry = &registry;
	}
	void TearDown() override
	{
		// Every test has to release its objects before it ends; anything left behind shows up here
		// as a table that is not empty.
		EXPECT_EQ(registry.by_name, nullptr);
		EXPECT_EQ(registry.by_uuid, nullptr);
		EngineTest::TearDown();
		current_registry = nullptr;
	}
	test_registry registry;
};

TEST_F(ContextTest, DuplicateNamesGetANumberAndTheWarningNamesBoth)
{
	test_object *mic = create_object("Mic");
	test_object *mic2 = create_object("Mic");
	test_object *mic3 = create_object("Mic");
	EXPECT_STREQ(mic->context.name, "Mic");
	EXPECT_STREQ(mic2->context.name, "Mic 2");
	EXPECT_STREQ(mic3->context.name, "Mic 3");
	EXPECT_TRUE(log.contains(LOG_WARNING,
				 "Attempted to insert context with duplicate name \"Mic\"! Name has been changed to \"Mic 2\""));

	// The next free number is used, also after a gap.
	kiv_object_release(mic2);
	char *unique = kiv_context_unique_name(&registry.by_name, "Mic");
	EXPECT_STREQ(unique, "Mic 2");
	bfree(unique);
	// Null means that the name is free as it stands. Otherwise the caller gets an allocated string
	// and frees it with bfree, as above.
	EXPECT_EQ(kiv_context_unique_name(&registry.by_name, "Camera"), nullptr);

	kiv_object_release(mic);
	kiv_object_release(mic3);
}

TEST_F(ContextTest, RenamingKeepsNamesUniqueAndOldNamesValid)
{
	test_object *a = create_object("Alpha");
	test_object *b = create_object("Beta");
	const char *old_name = a->context.name;

	kiv_context_rename_registered(&a->context, "Beta", &registry.by_name);
	EXPECT_STREQ(a->context.name, "Beta 2");
	EXPECT_TRUE(log.contains(
		LOG_WARNING,
		"Attempted to rename context to duplicate name \"Beta\"! New name has been changed to \"Beta 2\""));
	// A name handed out before the rename is still readable.
	EXPECT_STREQ(old_name, "Alpha");

	// Renaming to its own current name keeps it.
	kiv_context_rename_registered(&b->context, "Beta", &registry.by_name);
	EXPECT_STREQ(b->context.name, "Beta");

	test_object *found = find_by_name("Beta 2");
	EXPECT_EQ(found, a);
	kiv_object_release(found);
	EXPECT_EQ(find_by_name("Alpha"), nullptr);

	// This call takes no registry, so the change is not entered in the name table. The registered
	// name is put back below, before the release unregisters the object.
	kiv_context_set_name(&a->context, "");
	EXPECT_STREQ(a->context.name, "__unnamed0000");
	kiv_context_set_name(&a->context, "Beta 2");

	kiv_object_release(a);
	kiv_object_release(b);
}

TEST_F(ContextTest, EmptyNamesAreNumberedAndPrivateObjectsMayHaveNone)
{
	test_object *first = create_object("");
	// A null name is treated like an empty one, and the number goes up because "__unnamed0000" is
	// taken.
	test_object *second = create_object(nullptr);
	test_object *hidden = create_object(nullptr, nullptr, true);
	EXPECT_STREQ(first->context.name, "__unnamed0000");
	EXPECT_STREQ(second->context.name, "__unnamed0001");
	EXPECT_EQ(hidden->context.name, nullptr);
	EXPECT_TRUE(kiv_obj_is_private(hidden));

	kiv_object_release(first);
	kiv_object_release(second);
	kiv_object_release(hidden);
}

TEST_F(ContextTest, UuidsAreCheckedAndDuplicatesReplaced)
{
	const char *uuid = "0b6cc1c2-7d0e-4c55-9e4d-2d4a1c7f0a11";
	test_object *a = create_object("A", uuid);
	EXPECT_STREQ(a->context.uuid, uuid);

	// The second object is still created: it gives up the requested UUID and gets a new one of the
	// usual 36 characters.
	test_object *b = create_object("B", uuid);
	EXPECT_TRUE(log.contains(LOG_WARNING,
				 std::string("Attempted to insert context with duplicate UUID \"") + uuid + "\"!"));
	ASSERT_NE(b->context.uuid, nullptr);
	EXPECT_STRNE(b->context.uuid, uuid);
	EXPECT_EQ(strlen(b->context.uuid), 36u);

	// 35 and 37 characters are ignored: a source-like object gets a generated UUID,
	// other kinds none.
	test_object *short_uuid = create_object("C", "0b6cc1c2-7d0e-4c55-9e4d-2d4a1c7f0a1");
	test_object *long_uuid = create_object("D", "0b6cc1c2-7d0e-4c55-9e4d-2d4a1c7f0a111");
	EXPECT_EQ(strlen(short_uuid->context.uuid), 36u);
	EXPECT_EQ(strlen(long_uuid->context.uuid), 36u);
	test_object *output = create_object("E", nullptr, false, KIV_OBJ_TYPE_OUTPUT);
	EXPECT_EQ(output->context.uuid, nullptr);
	EXPECT_STREQ(kiv_obj_get_id(output), "test_object");

	for (test_object *obj : {a, b, short_uuid, long_uuid, output})
		kiv_object_release(obj);
}

TEST_F(ContextTest, WeakReferencesExpireWithTheObjectAndOutliveIt)
{
	std::atomic<int> destroyed{0};
	test_object *obj = create_object("Weak", nullptr, false, KIV_OBJ_TYPE_SOURCE, &destroyed);
	kiv_weak_object_t *weak = kiv_object_get_weak_object(obj);
	// There are now two weak references, and each needs its own release at the end.
	kiv_weak_object_addref(weak);
	EXPECT_TRUE(kiv_weak_object_references_object(weak, obj));
	EXPECT_FALSE(kiv_weak_object_references_object(weak, nullptr));
	EXPECT_FALSE(kiv_weak_object_expired(weak));

	void *strong = kiv_weak_object_get_object(weak);
	EXPECT_EQ(strong, obj);
	// Returns the reference just taken. The owner still holds one, so nothing is destroyed yet.
	kiv_object_release(strong);
	EXPECT_EQ(destroyed.load(), 0);

	kiv_object_release(obj);
	EXPECT_EQ(destroyed.load(), 1);
	EXPECT_TRUE(kiv_weak_object_expired(weak));
	// Once the object is destroyed, the weak reference gives null instead of a dangling pointer.
	EXPECT_EQ(kiv_weak_object_get_object(weak), nullptr);
	EXPECT_EQ(kiv_object_get_ref(nullptr), nullptr);
	EXPECT_TRUE(kiv_weak_object_expired(nullptr));

	// Both weak references are still ours; the record lives until the last goes.
	kiv_weak_object_release(weak);
	EXPECT_TRUE(kiv_weak_object_expired(weak));
	kiv_weak_object_release(weak);
}

TEST_F(ContextTest, ConcurrentCreateRenameLookupAndReleaseKeepTheRegistryConsistent)
{
	constexpr int thread_count = 6;
	constexpr int rounds = 300;
	std::atomic<int> destroyed{0};
	// Workers set a flag instead of using test assertions, and the main thread checks it after
	// joining them.
	std::atomic<bool> failed{false};
	std::atomic<int> created{0};

	auto worker = [&](int index) {
		char name[32];
		// Each round creates, looks up, renames, looks up again and releases. In round 8, for
		// example, the worker asks for "Shared 1", gets a numbered variant because a holder has
		// that name, and worker 0 then asks for "Renamed 3" and again gets a numbered variant.
		for (int i = 0; i < rounds; i++) {
			snprintf(name, sizeof(name), "Shared %d", i % 7);
			test_object *obj = create_object(name, nullptr, false, KIV_OBJ_TYPE_SOURCE, &destroyed);
			created++;

			// Another thread's lookup may hold a reference while this one releases.
			test_object *seen = find_by_name(name);
			if (seen)
				kiv_object_release(seen);

			snprintf(name, sizeof(name), "Renamed %d", (index + i) % 5);
			kiv_context_rename_registered(&obj->context, name, &current_registry->by_name);
			test_object *again = find_by_name(obj->context.name);
			// The name was made unique, and no other thread renames this object, so the lookup has
			// to return exactly this one.
			if (again != obj)
				failed = true;
			if (again)
				kiv_object_release(again);

			kiv_object_release(obj);
		}
	};

	// Objects holding every name the threads ask for, so each insert and rename collides.
	std::vector<test_object *> holders;
	char held_name[32];
	for (int i = 0; i < 7; i++) {
		snprintf(held_name, sizeof(held_name), "Shared %d", i);
		holders.push_back(create_object(held_name));
	}
	for (int i = 0; i < 5; i++) {
		snprintf(held_name, sizeof(held_name), "Renamed %d", i);
		holders.push_back(create_object(held_name));
	}

	// Installed after the holders are created, so that it covers the workers alone. With 6
	// threads, 300 rounds and 2 collisions per round, 2 * 6 * 300 = 3600 warnings are expected.
	ConcurrentWarningCount warnings;
	std::vector<std::thread> threads;
	for (int i = 0; i < thread_count; i++)
		threads.emplace_back(worker, i);
	for (auto &thread : threads)
		thread.join();

	// Every insert and every rename collided and was made unique.
	EXPECT_EQ(warnings.warnings.load(), 2 * thread_count * rounds);
	EXPECT_FALSE(failed.load());
	// The holders were created without a counter, so both numbers cover the workers' objects, 1800
	// each.
	EXPECT_EQ(destroyed.load(), created.load());
	for (test_object *holder : holders)
		kiv_object_release(holder);
	EXPECT_EQ(registry.by_name, nullptr);
	EXPECT_EQ(registry.by_uuid, nullptr);
}

TEST_F(ContextTest, StrongReferenceIsNeverTakenDuringDestruction)
{
	// Threads race to take references while the owner drops the last one: a reference
	// taken must be from before destruction began, and destruction happens exactly once.
	for (int round = 0; round < 200; round++) {
		std::atomic<int> destroyed{0};
		test_object *obj = create_object("Racy", nullptr, false, KIV_OBJ_TYPE_SOURCE, &destroyed);
		// Taken while the object is certainly alive; the threads then work from this weak
		// reference alone.
		kiv_weak_object_t *weak = kiv_object_get_weak_object(obj);
		std::atomic<bool> go{false};

		auto grabber = [&] {
			while (!go)
				std::this_thread::yield();
			for (int i = 0; i < 50; i++) {
				void *ref = kiv_weak_object_get_object(weak);
				if (ref)
					kiv_object_release(ref);
			}
		};
		std::thread t1(grabber), t2(grabber);
		go = true;
		// Runs against the grabbers. If one of them holds a reference at this moment, destruction
		// waits for its release and happens on that thread; later attempts get null.
		kiv_object_release(obj);
		t1.join();
		t2.join();
		// Checked after both joins, because until then a grabber could still hold the last
		// reference.
		EXPECT_EQ(destroyed.load(), 1);
		EXPECT_TRUE(kiv_weak_object_expired(weak));
		kiv_weak_object_release(weak);
	}
}

TEST_F(ContextTest, PlainListsLinkNewestFirstAndUnlinkAnywhere)
{
	pthread_mutex_t mutex;
	pthread_mutex_init(&mutex, nullptr);
	struct kiv_context *first = nullptr;
	// These headers live on the stack and have no control block: the list links them but does not
	// own them.
	struct kiv_context a = {}, b = {}, c = {};
	kiv_context_list_add(&a, &mutex, &first);
	kiv_context_list_add(&b, &mutex, &first);
	kiv_context_list_add(&c, &mutex, &first);
	EXPECT_EQ(first, &c);
	EXPECT_EQ(c.next, &b);

	// Removal gets the node alone, so list_add must have recorded the mutex and the link that
	// points to the node. That is how removing c below can change first.
	kiv_context_list_remove(&b);
	EXPECT_EQ(c.next, &a);
	kiv_context_list_remove(&b); // not linked any more: nothing happens
	kiv_context_wait(&a);
	kiv_context_list_remove(&c);
	EXPECT_EQ(first, &a);
	kiv_context_list_remove(&a);
	EXPECT_EQ(first, nullptr);
	// The nodes refer to this mutex, so it is destroyed after the last one is unlinked.
	pthread_mutex_destroy(&mutex);
}

TEST_F(EngineTest, EmptyListsAndRegistriesFindNothing)
{
	EXPECT_EQ(kiv_get_source_by_name("Mic"), nullptr);
	EXPECT_EQ(kiv_get_source_by_uuid("3f8a2c71-5e04-4b19-8d62-a07c94e1b5d3"), nullptr);
	EXPECT_EQ(kiv_get_transition_by_name("Fade"), nullptr);
	EXPECT_EQ(kiv_get_output_by_name("out"), nullptr);
	EXPECT_EQ(kiv_get_encoder_by_name("enc"), nullptr);
	EXPECT_EQ(kiv_get_service_by_name("svc"), nullptr);
	EXPECT_EQ(kiv_get_source_by_name(nullptr), nullptr);

	kiv_canvas_t *main_canvas = kiv_get_main_canvas();
	EXPECT_EQ(kiv_canvas_get_scene_by_name(main_canvas, "Scene"), nullptr);
	kiv_canvas_release(main_canvas);

	// One counter is shared by all the enumerations below, so a single check at the end shows that
	// none of them found an object.
	int calls = 0;
	auto count = [](void *param, void *) {
		++*(int *)param;
		return true;
	};
	kiv_enum_sources((bool (*)(void *, kiv_source_t *))+count, &calls);
	kiv_enum_all_sources((bool (*)(void *, kiv_source_t *))+count, &calls);
	kiv_enum_scenes((bool (*)(void *, kiv_source_t *))+count, &calls);
	kiv_enum_outputs((bool (*)(void *, kiv_output_t *))+count, &calls);
	kiv_enum_encoders((bool (*)(void *, kiv_encoder_t *))+count, &calls);
	kiv_enum_services((bool (*)(void *, kiv_service_t *))+count, &calls);
	// Must also cope with having no sources to give new UUIDs to.
	kiv_reset_source_uuids();
	EXPECT_EQ(calls, 0);
}

} // namespace
