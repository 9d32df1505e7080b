/*
 * Exercises the hotkey API from registration to shutdown: ids, signals, saved bindings, pairs,
 * rerouting, injected and real key input, and behaviour with no core running. Callbacks and signal
 * handlers append to small logs that the tests then compare with the expected sequence. An
 * injected press calls back on the test's own thread, while its release comes from the polling
 * hotkey thread, so a test holds the hotkey mutex while it injects a group of events and
 * afterwards waits for the releases. Most tests start with a running engine from the fixture;
 * those that shut it down start it again before they end.
 */
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "objects/kiv-context.h"
#include "objects/kiv.h"
#include "engine-fixture.h"

namespace {

constexpr kiv_hotkey_id invalid_id = KIV_INVALID_HOTKEY_ID;

/* ---- recording callbacks (hotkey callbacks also run on the hotkey thread) ---- */

struct event {
	kiv_hotkey_id id;
	bool pressed;
	// Tells apart events raised by the caller, such as injected presses, from those raised by the
	// hotkey thread.
	DWORD thread;
};

// Passed as the callback data pointer, so it must outlive the events it receives. The mutex is
// needed because the test thread and the hotkey thread both append, and the test reads while the
// thread may still be adding.
struct recorder {
	std::mutex mutex;
	std::vector<event> events;

	void add(kiv_hotkey_id id, bool pressed)
	{
		std::lock_guard<std::mutex> lock(mutex);
		events.push_back({id, pressed, GetCurrentThreadId()});
	}
	// Returns a copy, so the caller can index it without the lock while later events go on
	// arriving in the original.
	std::vector<event> snapshot()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return events;
	}
	size_t count()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return events.size();
	}
	// Generous bound: the hotkey thread polls every 25 ms.
	bool wait_for(size_t n, int timeout_ms = 5000)
	{
		// Counts nominal sleep time, not the clock: 5000 ms in steps of 5 gives up to 1000 checks,
		// and the real wait can be longer. The check after the loop catches an event that arrived
		// during the last sleep.
		for (int waited = 0; waited < timeout_ms; waited += 5) {
			if (count() >= n)
				return true;
			os_sleep_ms(5);
		}
		return count() >= n;
	}
};

// Hotkey callback that logs to the recorder in data, after checking that the id argument and the
// hotkey pointer name the same hotkey.
void record_callback(void *data, kiv_hotkey_id id, kiv_hotkey_t *hotkey, bool pressed)
{
	EXPECT_EQ(kiv_hotkey_get_id(hotkey), id);
	static_cast<recorder *>(data)->add(id, pressed);
}

// Router counterpart of record_callback. A routing function receives no hotkey pointer, so there
// is nothing to cross-check.
void record_route(void *data, kiv_hotkey_id id, bool pressed)
{
	static_cast<recorder *>(data)->add(id, pressed);
}

/* ---- signals ---- */

struct signal_log {
	std::vector<std::string> entries;
};

// Name is a template argument, so each signal gets its own handler function and can put its
// signal's name into the log. Entries read "signal:hotkey:partner", where the last part is -1
// without a pair partner and 0 with one, for example "hotkey_register:solo:-1".
template <const char *Name> void on_signal(void *data, calldata_t *cd)
{
	kiv_hotkey_t *hotkey = nullptr;
	// A failed ASSERT returns from this handler only; the test is marked as failed but its body
	// carries on.
	ASSERT_TRUE(calldata_get_ptr(cd, "key", &hotkey));
	auto *log = static_cast<signal_log *>(data);
	log->entries.push_back(std::string(Name) + ":" + (kiv_hotkey_get_name(hotkey) ? kiv_hotkey_get_name(hotkey) : "") +
			       ":" + std::to_string(kiv_hotkey_get_pair_partner_id(hotkey) == invalid_id ? -1 : 0));
}

// Named arrays are needed here because a string literal cannot be a template argument.
constexpr char sig_register[] = "hotkey_register";
constexpr char sig_unregister[] = "hotkey_unregister";
constexpr char sig_changed[] = "hotkey_bindings_changed";

// Logs the three hotkey signals for as long as it is in scope. Where a test declares it matters:
// signals sent before that point are not in the log.
class signal_watch {
public:
	signal_watch()
	{
		signal_handler_t *handler = kiv_get_signal_handler();
		signal_handler_connect(handler, sig_register, on_signal<sig_register>, &log);
		signal_handler_connect(handler, sig_unregister, on_signal<sig_unregister>, &log);
		signal_handler_connect(handler, sig_changed, on_signal<sig_changed>, &log);
	}
	// Disconnecting needs the same function and data pointer as connecting. It happens in the
	// destructor body, before the log member is destroyed, so no handler is left with a dangling
	// pointer.
	~signal_watch()
	{
		signal_handler_t *handler = kiv_get_signal_handler();
		signal_handler_disconnect(handler, sig_register, on_signal<sig_register>, &log);
		signal_handler_disconnect(handler, sig_unregister, on_signal<sig_unregister>, &log);
		signal_handler_disconnect(handler, sig_changed, on_signal<sig_changed>, &log);
	}
	signal_log log;
};

/* ---- bindings ---- */

struct binding_info {
	kiv_hotkey_id id;
	uint32_t modifiers;
	kiv_key_code key;
};

// Enumeration callback that copies the binding into plain values, so that the result does not
// depend on the binding still existing later. It also checks that the hotkey pointer and the id
// stored in the binding agree.
bool collect_binding(void *data, size_t, kiv_hotkey_binding_t *binding)
{
	kiv_key_combination_t combination = kiv_hotkey_binding_get_key_combination(binding);
	EXPECT_EQ(kiv_hotkey_get_id(kiv_hotkey_binding_get_hotkey(binding)), kiv_hotkey_binding_get_hotkey_id(binding));
	static_cast<std::vector<binding_info> *>(data)->push_back(
		{kiv_hotkey_binding_get_hotkey_id(binding), combination.modifiers, combination.key});
	return true;
}

// Returns the bindings of all hotkeys together in enumeration order, not grouped by a caller's
// choice of hotkey. Tests rely on that order when they index the result.
std::vector<binding_info> all_bindings()
{
	std::vector<binding_info> bindings;
	kiv_enum_hotkey_bindings(collect_binding, &bindings);
	return bindings;
}

// Wraps the array in an object under "a", then fetches it from there. The returned reference
// outlives the holder, and the caller must release it.
kiv_data_array_t *saved_array(const char *json_array)
{
	std::string text = std::string("{\"a\":") + json_array + "}";
	kiv_data_t *holder = kiv_data_create_from_json(text.c_str());
	EXPECT_NE(holder, nullptr) << json_array;
	kiv_data_array_t *array = kiv_data_get_array(holder, "a");
	kiv_data_release(holder);
	return array;
}

// Gives the array as text in the form {"a":[...]}, so two arrays can be compared as strings. The
// caller keeps its own reference to the array.
std::string array_json(kiv_data_array_t *array)
{
	kiv_data_t *holder = kiv_data_create();
	kiv_data_set_array(holder, "a", array);
	// The JSON text belongs to the holder, so it is copied into a std::string before the holder is
	// released.
	std::string text = kiv_data_get_json(holder);
	kiv_data_release(holder);
	return text;
}

// Runs f with the hotkey mutex held, so the hotkey thread cannot poll (and release
// injected presses) in between.
template <typename F> void atomically(F f)
{
	// A lambda without captures converts to the plain function pointer the API takes, and f
	// travels through the data pointer. Pointing at the local f works because the call runs it
	// before returning. An ASSERT that fails inside f leaves only f, not the test.
	kiv_hotkey_update_atomic([](void *data) { (*static_cast<F *>(data))(); }, &f);
}

void inject(uint32_t modifiers, kiv_key_code key, bool pressed = true)
{
	kiv_key_combination_t combination = {modifiers, key};
	kiv_hotkey_inject_event(combination, pressed);
}

/* ---- stand-ins for engine objects: a context header and a reference record ---- */

struct test_object {
	// Tests cast a test_object pointer to the engine's source, output, encoder and service types,
	// so the context has to stay the first member.
	kiv_context context;
	const void *type_table;
};

// Destroy function handed to the control block. The context is freed first, which also unregisters
// the object's remaining hotkeys, and only then the memory that holds it.
void test_object_destroy(void *object)
{
	auto *obj = static_cast<test_object *>(object);
	kiv_context_free(&obj->context);
	bfree(obj);
}

// Returns an object that the caller gives up with kiv_object_release. Callers drop their own
// reference to hotkey_settings right after this call and still expect later registrations to find
// their saved bindings in it.
test_object *test_object_create(enum kiv_obj_type type, const char *name, kiv_data_t *hotkey_settings,
				bool is_private = false)
{
	// Zeroed memory leaves type_table null; nothing here sets it.
	auto *obj = static_cast<test_object *>(bzalloc(sizeof(test_object)));
	EXPECT_TRUE(kiv_context_init(&obj->context, type, nullptr, name, nullptr, hotkey_settings, is_private));
	kiv_context_init_control(&obj->context, obj, test_object_destroy);
	return obj;
}

// The engine running, and every engine block given back by the end.
class Hotkeys : public LeakCheckedEngineTest {};

/* ------------------------------------------------------------------------- */

TEST_F(Hotkeys, IdsCountFromZeroInTwoSequences)
{
	recorder rec;
	kiv_hotkey_id first = kiv_hotkey_register_frontend("one", "One", record_callback, &rec);
	EXPECT_EQ(first, 0u);

	// The pair gets pair id 0 from its own sequence, while its two hotkeys take 1 and 2 from the
	// sequence that "one" started with 0.
	kiv_hotkey_pair_id pair = kiv_hotkey_pair_register_frontend("p0", "P0", "p1", "P1", nullptr, nullptr, nullptr,
								    nullptr);
	EXPECT_EQ(pair, 0u);

	std::vector<kiv_hotkey_id> ids;
	kiv_enum_hotkeys(
		[](void *data, kiv_hotkey_id id, kiv_hotkey_t *hotkey) {
			static_cast<std::vector<kiv_hotkey_id> *>(data)->push_back(id);
			return true;
		},
		&ids);
	ASSERT_EQ(ids, (std::vector<kiv_hotkey_id>{0, 1, 2})) << "registration order, pair hotkeys first then second";

	kiv_hotkey_t *p0 = nullptr, *p1 = nullptr;
	// The callback cannot capture, so the addresses of both result pointers go through data. The
	// hotkeys stay registered for the rest of the test, which keeps the collected pointers valid.
	std::pair<kiv_hotkey_t **, kiv_hotkey_t **> out{&p0, &p1};
	kiv_enum_hotkeys(
		[](void *data, kiv_hotkey_id id, kiv_hotkey_t *hotkey) {
			auto *o = static_cast<std::pair<kiv_hotkey_t **, kiv_hotkey_t **> *>(data);
			if (id == 1)
				*o->first = hotkey;
			if (id == 2)
				*o->second = hotkey;
			return true;
		},
		&out);
	ASSERT_TRUE(p0 && p1);
	EXPECT_STREQ(kiv_hotkey_get_name(p0), "p0");
	EXPECT_STREQ(kiv_hotkey_get_description(p1), "P1");
	// The partners point at each other: hotkey 1 names 2, and hotkey 2 names 1.
	EXPECT_EQ(kiv_hotkey_get_pair_partner_id(p0), 2u);
	EXPECT_EQ(kiv_hotkey_get_pair_partner_id(p1), 1u);
	EXPECT_EQ(kiv_hotkey_get_registerer_type(p0), KIV_HOTKEY_REGISTERER_FRONTEND);
	EXPECT_EQ(kiv_hotkey_get_registerer(p0), nullptr);

	// The second pair takes hotkey ids 3 and 4, which is why the next single hotkey gets 5
	// although the pair id is only 1.
	EXPECT_EQ(kiv_hotkey_pair_register_frontend("q0", "", "q1", "", nullptr, nullptr, nullptr, nullptr), 1u);
	EXPECT_EQ(kiv_hotkey_register_frontend("two", "", nullptr, nullptr), 5u);

	// Enumeration stops when the callback says so.
	int visited = 0;
	kiv_enum_hotkeys(
		[](void *data, kiv_hotkey_id, kiv_hotkey_t *) {
			++*static_cast<int *>(data);
			return false;
		},
		&visited);
	EXPECT_EQ(visited, 1);
}

TEST_F(Hotkeys, SignalsComeInOrderWithTheRecord)
{
	signal_watch watch;
	// Saved bindings are looked up by hotkey name, so the key "solo" has to match the name
	// registered below.
	kiv_data_t *saved = kiv_data_create_from_json(R"({"solo":[{"key":"KIV_KEY_F5"}]})");
	test_object *output = test_object_create(KIV_OBJ_TYPE_OUTPUT, "out", saved);
	kiv_data_release(saved);

	kiv_hotkey_id id = kiv_hotkey_register_output((kiv_output_t *)output, "solo", "Solo", nullptr, nullptr);
	kiv_hotkey_pair_register_frontend("a", "", "b", "", nullptr, nullptr, nullptr, nullptr);
	// Unregistering a hotkey that has a binding sends only hotkey_unregister, with no separate
	// hotkey_bindings_changed for the binding that goes with it.
	kiv_hotkey_unregister(id);

	// Loaded bindings are announced before the hotkey; during the two register signals of
	// a pair the partner ids are not set yet.
	EXPECT_EQ(watch.log.entries, (std::vector<std::string>{
					     "hotkey_bindings_changed:solo:-1",
					     "hotkey_register:solo:-1",
					     "hotkey_register:a:-1",
					     "hotkey_register:b:-1",
					     "hotkey_unregister:solo:-1",
				     }));
	kiv_object_release(output);
}

TEST_F(Hotkeys, ObjectRegistrationRefusals)
{
	kiv_data_t *none = nullptr;
	test_object *priv = test_object_create(KIV_OBJ_TYPE_SOURCE, "hidden", none, true);

	EXPECT_EQ(kiv_hotkey_register_source(nullptr, "x", "", nullptr, nullptr), invalid_id);
	EXPECT_EQ(kiv_hotkey_register_output(nullptr, "x", "", nullptr, nullptr), invalid_id);
	EXPECT_EQ(kiv_hotkey_register_encoder(nullptr, "x", "", nullptr, nullptr), invalid_id);
	EXPECT_EQ(kiv_hotkey_register_service(nullptr, "x", "", nullptr, nullptr), invalid_id);
	// A private source is refused a single hotkey in the same way as a null object, though it may
	// register a pair.
	EXPECT_EQ(kiv_hotkey_register_source((kiv_source_t *)priv, "x", "", nullptr, nullptr), invalid_id);
	EXPECT_EQ(kiv_hotkey_pair_register_output(nullptr, "a", "", "b", "", nullptr, nullptr, nullptr, nullptr),
		  KIV_INVALID_HOTKEY_PAIR_ID);
	EXPECT_EQ(kiv_hotkey_pair_register_source(nullptr, "a", "", "b", "", nullptr, nullptr, nullptr, nullptr),
		  KIV_INVALID_HOTKEY_PAIR_ID);

	// A private source may still register a pair; refusals consumed no id.
	kiv_hotkey_pair_id pair = kiv_hotkey_pair_register_source((kiv_source_t *)priv, "mute", "", "unmute", "",
								  nullptr, nullptr, nullptr, nullptr);
	EXPECT_EQ(pair, 0u);
	// The context records one pair id and also both hotkey ids of that pair. Those are 0 and 1, so
	// the next frontend hotkey gets 2.
	EXPECT_EQ(priv->context.hotkey_pair_ids.num, 1u);
	EXPECT_EQ(priv->context.hotkey_ids.num, 2u);
	EXPECT_EQ(kiv_hotkey_register_frontend("next", "", nullptr, nullptr), 2u);

	kiv_object_release(priv);
}

TEST_F(Hotkeys, RegistererKeepsAWeakReferenceUntilUnregistered)
{
	test_object *service = test_object_create(KIV_OBJ_TYPE_SERVICE, "svc", nullptr);
	// Taken as a baseline, since the control block may already count weak references of its own.
	long weak_before = service->context.control->weak_refs;

	kiv_hotkey_id id = kiv_hotkey_register_service((kiv_service_t *)service, "go", "Go", nullptr, nullptr);
	kiv_hotkey_pair_id pair = kiv_hotkey_pair_register_service((kiv_service_t *)service, "on", "", "off", "",
								   nullptr, nullptr, nullptr, nullptr);
	// One weak reference per hotkey: one for "go" and one for each side of the pair.
	EXPECT_EQ(service->context.control->weak_refs, weak_before + 3);

	kiv_hotkey_t *found = nullptr;
	// Returning false stops at the first hotkey, which is "go" because enumeration follows
	// registration order.
	kiv_enum_hotkeys(
		[](void *data, kiv_hotkey_id id, kiv_hotkey_t *hotkey) {
			*static_cast<kiv_hotkey_t **>(data) = hotkey;
			return false;
		},
		&found);
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(kiv_hotkey_get_registerer_type(found), KIV_HOTKEY_REGISTERER_SERVICE);
	// The registerer is the object's control block, the thing a weak reference points to, and not
	// the object itself.
	EXPECT_EQ(kiv_hotkey_get_registerer(found), service->context.control);

	kiv_hotkey_unregister(id);
	kiv_hotkey_pair_unregister(pair);
	// Read before the object is released, while the control block is certain to exist.
	EXPECT_EQ(service->context.control->weak_refs, weak_before);
	kiv_object_release(service);
}

TEST_F(Hotkeys, SavedFormOfBindings)
{
	kiv_hotkey_id id = kiv_hotkey_register_frontend("save", "", nullptr, nullptr);
	kiv_key_combination_t combos[] = {
		{KIV_KEY_MODIFIER_CONTROL | KIV_KEY_MODIFIER_SHIFT, KIV_KEY_F5},
		{KIV_KEY_MODIFIER_ALT | KIV_KEY_MODIFIER_COMMAND, KIV_KEY_NONE},
		{0, KIV_KEY_MOUSE4},
	};
	kiv_hotkey_load_bindings(id, combos, 3);

	kiv_data_array_t *saved = kiv_hotkey_save(id);
	// Modifiers appear in a fixed order, shift, control, alt, command, whatever the order in which
	// the flags were combined. Those not set are left out rather than written as false. A
	// modifiers-only binding still writes its key, as KIV_KEY_NONE.
	EXPECT_EQ(array_json(saved), R"({"a":[{"shift":true,"control":true,"key":"KIV_KEY_F5"},)"
				     R"({"alt":true,"command":true,"key":"KIV_KEY_NONE"},)"
				     R"({"key":"KIV_KEY_MOUSE4"}]})");

	// Loading the saved form back reproduces the combinations.
	kiv_hotkey_id other = kiv_hotkey_register_frontend("load", "", nullptr, nullptr);
	kiv_hotkey_load(other, saved);
	kiv_data_array_release(saved);

	// Indexes 0 to 2 are the bindings of "save" and 3 to 5 those of "load", so 3 + i lines up with
	// combos[i].
	std::vector<binding_info> bindings = all_bindings();
	ASSERT_EQ(bindings.size(), 6u);
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(bindings[3 + i].id, other);
		EXPECT_EQ(bindings[3 + i].modifiers, combos[i].modifiers);
		EXPECT_EQ(bindings[3 + i].key, combos[i].key);
	}
	// bindings[3] comes from combos[0], control plus shift. Comparing with the literal pins the
	// numeric value of the two flags, which a comparison with the same constants would not.
	EXPECT_EQ(bindings[3].modifiers, 0x6u);

	// An unknown id gives null, unlike a registered hotkey without bindings, which gives an empty
	// array.
	EXPECT_EQ(kiv_hotkey_save(invalid_id), nullptr);
	EXPECT_EQ(kiv_hotkey_save(99), nullptr);
}

TEST_F(Hotkeys, MalformedSavedBindingsBecomeModifiersOnly)
{
	kiv_hotkey_id id = kiv_hotkey_register_frontend("odd", "", nullptr, nullptr);
	// Each of the four entries still yields a binding. A missing key, a name in the wrong case and
	// a number all become KIV_KEY_NONE, and the alt beside the wrong name is kept. In the last
	// entry "yes" is not a boolean, so shift stays off while the valid key is used.
	kiv_data_array_t *array = saved_array(R"([{"control":true},{"key":"kiv_key_f5","alt":true},)"
					      R"({"key":42},{"shift":"yes","key":"KIV_KEY_Q"}])");
	kiv_hotkey_load(id, array);
	kiv_data_array_release(array);

	std::vector<binding_info> bindings = all_bindings();
	ASSERT_EQ(bindings.size(), 4u);
	EXPECT_EQ(bindings[0].modifiers, KIV_KEY_MODIFIER_CONTROL);
	EXPECT_EQ(bindings[0].key, (kiv_key_code)KIV_KEY_NONE);
	EXPECT_EQ(bindings[1].modifiers, KIV_KEY_MODIFIER_ALT);
	EXPECT_EQ(bindings[1].key, (kiv_key_code)KIV_KEY_NONE);
	EXPECT_EQ(bindings[2].key, (kiv_key_code)KIV_KEY_NONE);
	EXPECT_EQ(bindings[3].modifiers, 0u);
	EXPECT_EQ(bindings[3].key, (kiv_key_code)KIV_KEY_Q);
}

TEST_F(Hotkeys, ReplacingBindingsAndTheirSignals)
{
	kiv_hotkey_id id = kiv_hotkey_register_frontend("rebind", "", nullptr, nullptr);
	// Declared after the registration, so hotkey_register is not in the log and the counts below
	// cover binding changes only.
	signal_watch watch;

	kiv_hotkey_load_bindings(id, nullptr, 0);
	EXPECT_TRUE(watch.log.entries.empty()) << "nothing to remove, nothing added";

	kiv_key_combination_t combo = {0, KIV_KEY_F7};
	kiv_hotkey_load_bindings(id, &combo, 1);
	// Passing no combinations to kiv_hotkey_load_bindings clears with a signal when there was
	// something to remove, whereas kiv_hotkey_load with an empty array, further down, clears
	// without one.
	kiv_hotkey_load_bindings(id, nullptr, 0);
	EXPECT_EQ(watch.log.entries.size(), 2u) << "added, then removed";
	EXPECT_TRUE(all_bindings().empty());

	kiv_hotkey_load_bindings(id, &combo, 1);
	watch.log.entries.clear();
	kiv_data_array_t *empty = kiv_data_array_create();
	kiv_hotkey_load(id, empty);
	kiv_data_array_release(empty);
	EXPECT_TRUE(all_bindings().empty());
	EXPECT_TRUE(watch.log.entries.empty()) << "an empty array clears silently";

	kiv_data_array_t *two = saved_array(R"([{"key":"KIV_KEY_F1"},{"key":"KIV_KEY_F2"}])");
	kiv_hotkey_load(id, two);
	// Loading the same array twice tells replacing from adding: two bindings remain, not four, and
	// each load sends one signal.
	kiv_hotkey_load(id, two);
	kiv_data_array_release(two);
	EXPECT_EQ(all_bindings().size(), 2u) << "load replaces";
	EXPECT_EQ(watch.log.entries.size(), 2u) << "one signal per non-empty load";

	kiv_hotkey_load(id, nullptr);
	EXPECT_TRUE(all_bindings().empty());
}

TEST_F(Hotkeys, PairLoadAndSave)
{
	kiv_hotkey_pair_id pair = kiv_hotkey_pair_register_frontend("m", "", "u", "", nullptr, nullptr, nullptr,
								    nullptr);
	kiv_data_array_t *a0 = saved_array(R"([{"key":"KIV_KEY_M"}])");
	kiv_data_array_t *a1 = saved_array(R"([{"control":true,"key":"KIV_KEY_M"},{"key":"KIV_KEY_U"}])");
	kiv_hotkey_pair_load(pair, a0, a1);

	kiv_data_array_t *s0 = nullptr, *s1 = nullptr;
	// Saving creates new arrays that the caller must release, apart from the references to a0 and
	// a1.
	kiv_hotkey_pair_save(pair, &s0, &s1);
	ASSERT_TRUE(s0 && s1);
	EXPECT_EQ(array_json(s0), array_json(a0));
	EXPECT_EQ(array_json(s1), array_json(a1));
	kiv_data_array_release(s0);
	kiv_data_array_release(s1);

	// A null side clears that side only; an unknown pair leaves the out pointers alone.
	kiv_hotkey_pair_load(pair, nullptr, a0);
	// Either out pointer may be null when that side is not wanted. s1 was released above and
	// receives a fresh array here.
	kiv_hotkey_pair_save(pair, nullptr, &s1);
	EXPECT_EQ(array_json(s1), array_json(a0));
	kiv_data_array_release(s1);
	std::vector<binding_info> bindings = all_bindings();
	ASSERT_EQ(bindings.size(), 1u);
	// The one binding left belongs to hotkey 1, the second side, so the null argument really
	// cleared the first.
	EXPECT_EQ(bindings[0].id, 1u);

	// Preset to a known pointer so that any write would show. It borrows a1 without a reference of
	// its own, so only a1 is released.
	kiv_data_array_t *untouched = a1;
	kiv_hotkey_pair_save(7, &untouched, nullptr);
	EXPECT_EQ(untouched, a1);

	kiv_data_array_release(a0);
	kiv_data_array_release(a1);
}

TEST_F(Hotkeys, PerObjectSaveAndLoad)
{
	kiv_data_t *saved = kiv_data_create_from_json(
		R"({"libkiv.mute":[{"key":"KIV_KEY_F9"}],"libkiv.push-to-talk":[{"alt":true,"key":"KIV_KEY_T"}]})");
	test_object *source = test_object_create(KIV_OBJ_TYPE_SOURCE, "mic", saved);
	kiv_data_release(saved);

	// An object without hotkeys saves as null, not as an empty data object.
	EXPECT_EQ(kiv_hotkeys_save_source((kiv_source_t *)source), nullptr) << "no hotkeys yet";

	// Registration picks the saved bindings up from the object's hotkey settings.
	kiv_hotkey_pair_register_source((kiv_source_t *)source, "libkiv.mute", "Mute", "libkiv.unmute", "Unmute",
					nullptr, nullptr, nullptr, nullptr);
	kiv_hotkey_id ptt = kiv_hotkey_register_source((kiv_source_t *)source, "libkiv.push-to-talk", "Push-to-talk",
						       nullptr, nullptr);
	// One binding for mute and one for push-to-talk; the settings have no entry for unmute, so it
	// starts without any.
	EXPECT_EQ(all_bindings().size(), 2u);

	kiv_data_t *out = kiv_hotkeys_save_source((kiv_source_t *)source);
	ASSERT_NE(out, nullptr);
	// One entry per hotkey in registration order, including an empty array for unmute.
	EXPECT_STREQ(kiv_data_get_json(out), R"({"libkiv.mute":[{"key":"KIV_KEY_F9"}],"libkiv.unmute":[],)"
					     R"("libkiv.push-to-talk":[{"alt":true,"key":"KIV_KEY_T"}]})");

	// Loading per object adds to the existing bindings.
	kiv_hotkeys_load_source((kiv_source_t *)source, out);
	// The saved data holds the same two bindings, and 2 + 2 makes 4. This differs from
	// kiv_hotkey_load, which replaces.
	EXPECT_EQ(all_bindings().size(), 4u);
	kiv_hotkeys_load_source(nullptr, out);
	kiv_hotkeys_load_source((kiv_source_t *)source, nullptr);
	EXPECT_EQ(all_bindings().size(), 4u);
	EXPECT_EQ(kiv_hotkeys_save_source(nullptr), nullptr);
	kiv_data_release(out);

	// Freeing the object's context unregisters everything it registered.
	signal_watch watch;
	// Unregistered by hand first, to check that freeing the object does not unregister it again: 1
	// signal here plus 2 from the release gives 3.
	kiv_hotkey_unregister(ptt);
	kiv_object_release(source);
	EXPECT_TRUE(all_bindings().empty());
	EXPECT_EQ(watch.log.entries.size(), 3u) << "push-to-talk once, then mute and unmute";
}

TEST_F(Hotkeys, TwoBindingsFireOnceEachWay)
{
	recorder rec;
	kiv_hotkey_id id = kiv_hotkey_register_frontend("both", "", record_callback, &rec);
	kiv_key_combination_t combos[] = {{0, KIV_KEY_F21}, {0, KIV_KEY_F22}};
	kiv_hotkey_load_bindings(id, combos, 2);

	// The first F21 press makes the hotkey pressed. F22 and the second F21 find it pressed already
	// and call nothing. Without the lock, a poll between the injections could release it and add
	// further events.
	atomically([&] {
		inject(0, KIV_KEY_F21);
		inject(0, KIV_KEY_F22);
		inject(0, KIV_KEY_F21);
	});
	// The hotkey thread releases both injected presses at its next poll (the keys are not down).
	ASSERT_TRUE(rec.wait_for(2));
	// About four more polls, so that an unwanted second release would have time to show up before
	// the exact count is checked.
	os_sleep_ms(100);
	std::vector<event> events = rec.snapshot();
	ASSERT_EQ(events.size(), 2u);
	EXPECT_TRUE(events[0].pressed);
	EXPECT_EQ(events[0].thread, GetCurrentThreadId()) << "an injected press runs on the caller's thread";
	EXPECT_FALSE(events[1].pressed);
	EXPECT_NE(events[1].thread, GetCurrentThreadId()) << "the release comes from the hotkey thread";
}

TEST_F(Hotkeys, InjectedEventsMatchExactModifiers)
{
	recorder rec;
	kiv_hotkey_id alt_a = kiv_hotkey_register_frontend("alt+a", "", record_callback, &rec);
	kiv_hotkey_id alt_only = kiv_hotkey_register_frontend("alt", "", record_callback, &rec);
	kiv_key_combination_t a = {KIV_KEY_MODIFIER_ALT, KIV_KEY_A};
	kiv_key_combination_t c = {KIV_KEY_MODIFIER_ALT, KIV_KEY_NONE};
	kiv_hotkey_load_bindings(alt_a, &a, 1);
	kiv_hotkey_load_bindings(alt_only, &c, 1);

	atomically([&] {
		// Neither hotkey matches: alt+shift is not alt for the modifiers-only binding either.
		inject(KIV_KEY_MODIFIER_ALT | KIV_KEY_MODIFIER_SHIFT, KIV_KEY_A);
		EXPECT_EQ(rec.count(), 0u) << "extra modifiers do not match";
		// The event is a release of B, yet its modifiers say that alt is held, and that is enough
		// for the binding without a key.
		inject(KIV_KEY_MODIFIER_ALT, KIV_KEY_B, false);
		ASSERT_EQ(rec.count(), 1u) << "a release presses only the modifiers-only binding";
		EXPECT_EQ(rec.snapshot()[0].id, alt_only);
		// "alt" is already pressed, so this adds one event, the press of alt+a. The two releases
		// from the hotkey thread then bring the total to 4.
		inject(KIV_KEY_MODIFIER_ALT, KIV_KEY_A);
		ASSERT_EQ(rec.count(), 2u);
		EXPECT_EQ(rec.snapshot()[1].id, alt_a);
	});
	ASSERT_TRUE(rec.wait_for(4));
}

TEST_F(Hotkeys, ReroutingSendsEventsToTheRouter)
{
	recorder own, routed;
	kiv_hotkey_id id = kiv_hotkey_register_frontend("routed", "", record_callback, &own);
	kiv_key_combination_t combo = {0, KIV_KEY_F23};
	kiv_hotkey_load_bindings(id, &combo, 1);

	kiv_hotkey_trigger_routed_callback(id, true);
	EXPECT_EQ(own.count(), 0u) << "nothing while rerouting is off";

	kiv_hotkey_enable_callback_rerouting(true);
	// No router: presses and releases call nothing.
	inject(0, KIV_KEY_F23);
	// Lets the hotkey thread release F23 before a router is set. Otherwise that release could
	// reach the router and be counted ahead of the press injected below.
	os_sleep_ms(150);
	EXPECT_EQ(own.count(), 0u);

	kiv_hotkey_set_callback_routing_func(record_route, &routed);
	// The injected press and the later release by the hotkey thread both go to the router, and the
	// hotkey's own callback stays silent.
	inject(0, KIV_KEY_F23);
	ASSERT_TRUE(routed.wait_for(2));
	EXPECT_TRUE(routed.snapshot()[0].pressed);
	EXPECT_FALSE(routed.snapshot()[1].pressed);
	EXPECT_EQ(own.count(), 0u);

	// This is how a router passes an event on to the hotkey's own callback. The unknown id 99 is
	// ignored, so the count rises by one only.
	kiv_hotkey_trigger_routed_callback(id, true);
	kiv_hotkey_trigger_routed_callback(99, true);
	ASSERT_EQ(own.count(), 1u);
	EXPECT_TRUE(own.snapshot()[0].pressed);

	kiv_hotkey_enable_callback_rerouting(false);
	kiv_hotkey_trigger_routed_callback(id, false);
	EXPECT_EQ(own.count(), 1u);
}

struct pair_calls {
	std::mutex mutex;
	std::vector<std::pair<int, bool>> calls; // side, pressed
	// Atomic because a test changes it without the mutex while the hotkey thread may be reading
	// it.
	std::atomic<bool> accept{true};
};

// Callback for one side of a pair. Side, 0 or 1, is logged with the event, and the return value
// tells the pair whether the side took the press.
template <int Side> bool pair_side(void *data, kiv_hotkey_pair_id, kiv_hotkey_t *, bool pressed)
{
	auto *calls = static_cast<pair_calls *>(data);
	std::lock_guard<std::mutex> lock(calls->mutex);
	calls->calls.emplace_back(Side, pressed);
	return calls->accept;
}

TEST_F(Hotkeys, PairActsAsAToggle)
{
	pair_calls calls;
	recorder sentinel;
	kiv_hotkey_pair_id pair = kiv_hotkey_pair_register_frontend("mute", "", "unmute", "", pair_side<0>,
								    pair_side<1>, &calls, &calls);
	kiv_hotkey_id last = kiv_hotkey_register_frontend("sentinel", "", record_callback, &sentinel);
	kiv_data_array_t *first = saved_array(R"([{"key":"KIV_KEY_F13"}])");
	kiv_data_array_t *second = saved_array(R"([{"key":"KIV_KEY_F14"}])");
	kiv_hotkey_pair_load(pair, first, second);
	kiv_data_array_release(first);
	kiv_data_array_release(second);
	// Added last, so its release shows the poll that released the others has finished.
	kiv_key_combination_t marker = {0, KIV_KEY_F16};
	kiv_hotkey_load_bindings(last, &marker, 1);

	atomically([&] {
		inject(0, KIV_KEY_F13);
		inject(0, KIV_KEY_F14);
		inject(0, KIV_KEY_F16);
	});
	// The sentinel's own press and release make two events; the second one marks the poll as done.
	ASSERT_TRUE(sentinel.wait_for(2));
	{
		// The lock is limited to this block. Injecting below calls pair_side on this same thread,
		// which would block on the mutex if it were still held.
		std::lock_guard<std::mutex> lock(calls.mutex);
		// The second side was blocked while the first was active, and the release that
		// ended the first side's press did not call it again.
		ASSERT_GE(calls.calls.size(), 1u);
		EXPECT_EQ(calls.calls[0], std::make_pair(0, true));
		// Checks only for what must not happen, a release call for the first side or a press call
		// for the second. A release call for the blocked second side is tolerated, so the exact
		// number of calls is left open.
		for (size_t i = 1; i < calls.calls.size(); i++)
			EXPECT_NE(calls.calls[i], std::make_pair(0, false));
		for (auto &c : calls.calls)
			EXPECT_NE(c, std::make_pair(1, true));
		// Starts the second phase with an empty log, so it can be compared as a whole at the end.
		calls.calls.clear();
	}

	// A refused press leaves the side inactive; its release calls the function again.
	calls.accept = false;
	atomically([&] {
		// The first side's key is up by now, so the second side is no longer blocked and its
		// function is called.
		inject(0, KIV_KEY_F14);
		inject(0, KIV_KEY_F16);
	});
	ASSERT_TRUE(sentinel.wait_for(4));
	std::lock_guard<std::mutex> lock(calls.mutex);
	EXPECT_EQ(calls.calls, (std::vector<std::pair<int, bool>>{{1, true}, {1, false}}));
}

/* ---- the real keyboard: Wine's SendInput reaches GetAsyncKeyState ---- */

// Key state is shared by every process on the desktop: only this test holds control,
// shift or the Windows keys, and it lets go of everything it pressed.
class keyboard {
public:
	// Lets go of whatever is still held when a failed ASSERT leaves the test early; otherwise the
	// key would stay down for later tests.
	~keyboard()
	{
		for (WORD vk : held_)
			send(vk, true);
	}
	void down(WORD vk)
	{
		send(vk, false);
		held_.push_back(vk);
	}
	void up(WORD vk)
	{
		send(vk, true);
		// Removes each entry for the key, duplicates included. The decrement makes the loop look
		// at the same index again after an erase: at index 0 the unsigned i wraps round and the
		// loop's increment brings it back to 0.
		for (size_t i = 0; i < held_.size(); i++)
			if (held_[i] == vk)
				held_.erase(held_.begin() + (long)i--);
	}

private:
	static void send(WORD vk, bool up)
	{
		INPUT input = {};
		input.type = INPUT_KEYBOARD;
		input.ki.wVk = vk;
		// No flag means key down; KEYEVENTF_KEYUP makes it a release.
		input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
		SendInput(1, &input, sizeof(input));
	}
	std::vector<WORD> held_;
};

// Several polls of the hotkey thread.
void let_polls_run()
{
	// Six polls of 25 ms. Used where nothing is expected to happen, so there is no event to wait
	// for.
	os_sleep_ms(150);
}

TEST_F(Hotkeys, RealKeyboardThroughTheHotkeyThread)
{
	recorder rec;
	kiv_hotkey_id ctrl_a = kiv_hotkey_register_frontend("ctrl+a", "", record_callback, &rec);
	kiv_hotkey_id shift_alone = kiv_hotkey_register_frontend("shift", "", record_callback, &rec);
	kiv_hotkey_id shift_with_bit = kiv_hotkey_register_frontend("shift+shift", "", record_callback, &rec);
	kiv_hotkey_id windows = kiv_hotkey_register_frontend("windows", "", record_callback, &rec);
	kiv_key_combination_t a = {KIV_KEY_MODIFIER_CONTROL, KIV_KEY_A};
	// The two shift bindings differ only in the modifier bit, to show whether holding shift as the
	// key also counts as holding the shift modifier.
	kiv_key_combination_t s0 = {0, KIV_KEY_SHIFT};
	kiv_key_combination_t s2 = {KIV_KEY_MODIFIER_SHIFT, KIV_KEY_SHIFT};
	kiv_key_combination_t w = {KIV_KEY_MODIFIER_COMMAND, KIV_KEY_NONE};
	kiv_hotkey_load_bindings(ctrl_a, &a, 1);
	kiv_hotkey_load_bindings(shift_alone, &s0, 1);
	kiv_hotkey_load_bindings(shift_with_bit, &s2, 1);
	kiv_hotkey_load_bindings(windows, &w, 1);

	keyboard keys;
	keys.down(VK_CONTROL);
	let_polls_run();
	ASSERT_EQ(rec.count(), 0u);
	keys.down('A');
	ASSERT_TRUE(rec.wait_for(1)) << "control held, then A: pressed";
	EXPECT_EQ(rec.snapshot()[0].id, ctrl_a);
	EXPECT_TRUE(rec.snapshot()[0].pressed);
	EXPECT_NE(rec.snapshot()[0].thread, GetCurrentThreadId());
	// Control is still held here: losing the key alone is enough to release the binding.
	keys.up('A');
	ASSERT_TRUE(rec.wait_for(2)) << "A let go: released at the next poll";
	EXPECT_FALSE(rec.snapshot()[1].pressed);

	// Exact modifiers: control+shift+A is not control+A.
	keys.down(VK_SHIFT);
	// Control has been down since the start, so the modifiers are now control+shift. That also
	// keeps the shift+shift binding from matching, because it wants shift alone.
	let_polls_run();
	keys.down('A');
	let_polls_run();
	keys.up('A');
	keys.up(VK_CONTROL);
	keys.up(VK_SHIFT);
	let_polls_run();
	EXPECT_EQ(rec.count(), 2u);

	// Shift as the key: without its own modifier bit it never presses; with it, it does.
	keys.down(VK_SHIFT);
	// Holding the shift key sets the shift modifier as well, so a binding that asks for the key
	// with no modifiers can never match exactly.
	ASSERT_TRUE(rec.wait_for(3));
	keys.up(VK_SHIFT);
	ASSERT_TRUE(rec.wait_for(4));
	std::vector<event> events = rec.snapshot();
	EXPECT_EQ(events[2].id, shift_with_bit);
	EXPECT_TRUE(events[2].pressed);
	EXPECT_EQ(events[3].id, shift_with_bit);
	EXPECT_FALSE(events[3].pressed);

	// A modifiers-only command binding is held while either Windows key is down.
	keys.down(VK_RWIN);
	ASSERT_TRUE(rec.wait_for(5));
	keys.up(VK_RWIN);
	ASSERT_TRUE(rec.wait_for(6));
	events = rec.snapshot();
	EXPECT_EQ(events[4].id, windows);
	EXPECT_TRUE(events[4].pressed);
	EXPECT_FALSE(events[5].pressed);

	// With pressing disabled nothing presses; the key state alone changes nothing.
	kiv_hotkey_enable_background_press(false);
	keys.down(VK_LWIN);
	let_polls_run();
	keys.up(VK_LWIN);
	let_polls_run();
	EXPECT_EQ(rec.count(), 6u);
	// Comes after the key is up and the polls have run, so the key press made while disabled is
	// not picked up late.
	kiv_hotkey_enable_background_press(true);

	for (const event &e : rec.snapshot())
		EXPECT_NE(e.id, shift_alone);
}

TEST_F(Hotkeys, UnregisteringAHeldHotkeyReleasesIt)
{
	recorder rec;
	kiv_hotkey_id id = kiv_hotkey_register_frontend("held", "", record_callback, &rec);
	kiv_key_combination_t combo = {0, KIV_KEY_F17};
	kiv_hotkey_load_bindings(id, &combo, 1);

	// With the lock held the hotkey thread cannot release F17 first, so the release must come from
	// kiv_hotkey_unregister itself, on this thread. The second unregister finds no such id and
	// does nothing, which keeps the count at 2.
	atomically([&] {
		inject(0, KIV_KEY_F17);
		kiv_hotkey_unregister(id);
		kiv_hotkey_unregister(id);
		ASSERT_EQ(rec.count(), 2u);
		EXPECT_FALSE(rec.snapshot()[1].pressed);
		EXPECT_EQ(rec.snapshot()[1].thread, GetCurrentThreadId());
	});
	EXPECT_TRUE(all_bindings().empty());

	// Ids not handed out yet are ignored.
	kiv_hotkey_unregister(invalid_id);
	kiv_hotkey_unregister(1000);
	kiv_hotkey_pair_unregister(1000);
	// Id 0 was handed out and unregistered above; it is not reused.
	EXPECT_EQ(kiv_hotkey_register_frontend("next", "", nullptr, nullptr), 1u);
}

TEST_F(Hotkeys, HotkeyUnregisteredByItsOwnReleaseDuringRebinding)
{
	// Serves as callback data: the count shows whether the release ran exactly once.
	struct state {
		kiv_hotkey_id id;
		int releases;
	} st = {invalid_id, 0};
	st.id = kiv_hotkey_register_frontend(
		"self", "",
		[](void *data, kiv_hotkey_id id, kiv_hotkey_t *, bool pressed) {
			auto *s = static_cast<state *>(data);
			if (!pressed) {
				s->releases++;
				kiv_hotkey_unregister(id);
			}
		},
		&st);
	kiv_key_combination_t combo = {0, KIV_KEY_F12};
	kiv_hotkey_load_bindings(st.id, &combo, 1);

	kiv_data_array_t *replacement = saved_array(R"([{"key":"KIV_KEY_F11"}])");
	atomically([&] {
		inject(0, KIV_KEY_F12);
		// Loading drops the F12 binding while it is pressed, which calls the release callback, and
		// that unregisters the hotkey in the middle of the load. The load must then notice that
		// the hotkey is gone and not add the F11 binding.
		kiv_hotkey_load(st.id, replacement);
	});
	kiv_data_array_release(replacement);
	EXPECT_EQ(st.releases, 1);
	EXPECT_TRUE(all_bindings().empty()) << "no binding may point at the freed hotkey";
}

TEST_F(Hotkeys, BackgroundPressDisabledStillReleases)
{
	recorder rec;
	kiv_hotkey_id id = kiv_hotkey_register_frontend("bg", "", record_callback, &rec);
	kiv_key_combination_t combo = {0, KIV_KEY_F18};
	kiv_hotkey_load_bindings(id, &combo, 1);

	kiv_hotkey_enable_background_press(false);
	// The switch stops presses found by polling, not injected ones, so this still presses, and the
	// hotkey thread still releases it.
	inject(0, KIV_KEY_F18);
	ASSERT_TRUE(rec.wait_for(2));
	kiv_hotkey_enable_background_press(true);
}

TEST_F(Hotkeys, TextsAndDefaults)
{
	kiv_hotkey_id id = kiv_hotkey_register_frontend("name", "desc", nullptr, nullptr);
	kiv_hotkey_pair_id pair = kiv_hotkey_pair_register_frontend("a", "A", "b", "B", nullptr, nullptr, nullptr,
								    nullptr);
	kiv_hotkey_set_name(id, "renamed");
	// A null text is accepted and reads back as null, for names as well as descriptions.
	kiv_hotkey_set_description(id, nullptr);
	kiv_hotkey_set_name(77, "ignored");
	kiv_hotkey_pair_set_names(pair, "a2", nullptr);
	kiv_hotkey_pair_set_descriptions(pair, "A2", "B2");

	std::vector<std::string> texts;
	kiv_enum_hotkeys(
		[](void *data, kiv_hotkey_id, kiv_hotkey_t *hotkey) {
			auto *t = static_cast<std::vector<std::string> *>(data);
			const char *name = kiv_hotkey_get_name(hotkey);
			const char *desc = kiv_hotkey_get_description(hotkey);
			// Null is replaced first, since building a std::string from a null pointer is
			// undefined.
			t->push_back(std::string(name ? name : "(null)") + "/" + (desc ? desc : "(null)"));
			return true;
		},
		&texts);
	EXPECT_EQ(texts, (std::vector<std::string>{"renamed/(null)", "a2/A2", "(null)/B2"}));

	// These two calls have no result that is checked; they cover replacing the texts, with a null
	// among them.
	kiv_hotkeys_set_audio_hotkeys_translations("Stumm", nullptr, "PTM", "PTT");
	kiv_hotkeys_set_sceneitem_hotkeys_translations("Zeige '%1'", "Verstecke '%1'");
	kiv_data_array_t *saved = kiv_hotkey_save(id);
	ASSERT_NE(saved, nullptr) << "a hotkey without bindings saves an empty array";
	EXPECT_EQ(kiv_data_array_count(saved), 0u);
	kiv_data_array_release(saved);
}

TEST_F(Hotkeys, ShutdownFreesLiveHotkeysWithoutCallbacks)
{
	recorder rec;
	test_object *encoder = test_object_create(KIV_OBJ_TYPE_ENCODER, "enc", nullptr);
	kiv_hotkey_id id = kiv_hotkey_register_encoder((kiv_encoder_t *)encoder, "rec", "", record_callback, &rec);
	kiv_hotkey_pair_register_encoder((kiv_encoder_t *)encoder, "x", "", "y", "", nullptr, nullptr, nullptr,
					 nullptr);
	kiv_key_combination_t combo = {0, KIV_KEY_F19};
	kiv_hotkey_load_bindings(id, &combo, 1);
	struct kiv_key_translations t = {};
	t.mouse_pattern = "B%1";
	t.numpad_pattern = "N%1";
	kiv_hotkeys_set_translations_s(&t, sizeof(t));

	atomically([&] { inject(0, KIV_KEY_F19); });
	// Lets the first press end, so the second injection is a new press and not one that finds the
	// hotkey already held.
	rec.wait_for(2);
	atomically([&] { inject(0, KIV_KEY_F19); });
	// The hotkey thread may or may not have released the second press yet, hence a baseline and an
	// upper bound instead of an exact count.
	size_t before = rec.count();

	// The engine stops while the hotkey is held and while the object still lives.
	kiv_shutdown();
	EXPECT_LE(rec.count(), before + 1) << "at most the thread's own release before it stopped";
	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	// The object's ids are gone with the old core; freeing it now unregisters nothing.
	kiv_object_release(encoder);
	EXPECT_EQ(kiv_hotkey_register_frontend("fresh", "", nullptr, nullptr), 0u) << "a new core counts from 0";
}

TEST_F(Hotkeys, ThreadStopsPromptly)
{
	// The thread waits on its stop event between polls, so shutdown never waits long for it.
	for (int round = 0; round < 3; round++) {
		// A steady clock, so an adjustment of the system time cannot distort the measured
		// duration.
		auto start = std::chrono::steady_clock::now();
		kiv_shutdown();
		auto took = std::chrono::steady_clock::now() - start;
		EXPECT_LT(took, std::chrono::seconds(5));
		ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	}
}

TEST_F(Hotkeys, ThreadIsAProfiledRootExpectedEvery25Ms)
{
	// The fixture's engine is stopped so that it can be started again with the profiler already
	// running and with this test's name store.
	kiv_shutdown();
	// A store of the test's own keeps the root's name alive until the profiler is freed.
	profiler_name_store_t *store = profiler_name_store_create();
	profiler_start();
	ASSERT_TRUE(kiv_startup("en-US", nullptr, store));
	// Room for about 12 polls of 25 ms; the check below asks for only 2, which leaves a wide
	// margin on a slow machine.
	os_sleep_ms(300);
	kiv_shutdown();

	struct found {
		// Both stay 0 if no root has the expected name, which makes the checks at the end fail.
		uint64_t expected_us = 0;
		uint64_t polls = 0;
	} root;
	profiler_snapshot_t *snapshot = profile_snapshot_create();
	profiler_snapshot_enumerate_roots(
		snapshot,
		[](void *data, profiler_snapshot_entry_t *entry) {
			// The two escapes are the UTF-8 bytes of a no-break space. The name must match byte
			// for byte, so an ordinary space would find nothing.
			if (std::string(profiler_snapshot_entry_name(entry)) == "kiv_hotkey_thread(25\xC2\xA0ms)") {
				auto *r = static_cast<found *>(data);
				r->expected_us = profiler_snapshot_entry_expected_time_between_calls(entry);
				r->polls = profiler_snapshot_entry_overall_count(entry);
			}
			return true;
		},
		&root);
	profile_snapshot_free(snapshot);
	profiler_stop();
	profiler_free();
	profiler_name_store_free(store);

	// The profiler reports microseconds: 25 ms is 25000.
	EXPECT_EQ(root.expected_us, 25000u);
	EXPECT_GE(root.polls, 2u) << "the thread polls repeatedly, not once";
	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
}

// A plain TEST without the fixture, so no engine is started. Each call must return its failure
// value or do nothing.
TEST(HotkeysWithoutCore, EverythingIsANoOp)
{
	// Compared again at the end: the calls in between must leave no allocation behind.
	long allocs = bnum_allocs();
	ASSERT_FALSE(kiv_initialized());
	EXPECT_EQ(kiv_hotkey_register_frontend("x", "", nullptr, nullptr), invalid_id);
	EXPECT_EQ(kiv_hotkey_pair_register_frontend("a", "", "b", "", nullptr, nullptr, nullptr, nullptr),
		  KIV_INVALID_HOTKEY_PAIR_ID);
	EXPECT_EQ(kiv_hotkey_save(0), nullptr);
	kiv_hotkey_unregister(0);
	kiv_hotkey_pair_unregister(0);
	kiv_hotkey_load(0, nullptr);
	kiv_hotkey_load_bindings(0, nullptr, 0);
	kiv_hotkey_inject_event(kiv_key_combination_t{0, KIV_KEY_A}, true);
	kiv_hotkey_enable_callback_rerouting(true);
	kiv_hotkey_trigger_routed_callback(0, true);
	kiv_hotkey_set_name(0, "x");
	kiv_hotkeys_set_audio_hotkeys_translations("a", "b", "c", "d");
	bool called = false;
	kiv_hotkey_update_atomic([](void *data) { *static_cast<bool *>(data) = true; }, &called);
	// The function given to kiv_hotkey_update_atomic is not run at all without a core, so callers
	// cannot rely on its effects then.
	EXPECT_FALSE(called);
	EXPECT_EQ(bnum_allocs(), allocs);
}

} // namespace
