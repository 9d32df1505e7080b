/*
 * Checks signal handlers and procedure handlers through their calls. SignalTest creates a handler
 * with the signals "update" and "rename"; a test connects callbacks, emits, and reads the outcome
 * from the shared journal or from counters. Connections made with connect_ref keep the handler
 * alive after its owner destroys it, so several tests let the last connection free it and then
 * null the fixture's pointer before TearDown. Allocation counts show when that memory is released.
 * The Proc tests call procedures by name, with calldata carrying arguments in and results out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdio.h>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base.h"
#include "test-support.h"
#include "foundation/bmem.h"
#include "foundation/calldata.h"
#include "foundation/proc.h"
#include "foundation/signal.h"

namespace {

using test_support::LogCapture;

// Each recorder writes its tag into a shared journal when called.
struct Journal;

// The address of a Recorder is the data pointer of its connection, so it must stay in place while
// it can be called. The journal is borrowed from the fixture.
struct Recorder {
	Journal *journal;
	std::string tag;
	int calls = 0;
};

// One journal per test, so the order of its entries is the order of calls across different
// callbacks.
struct Journal {
	std::vector<std::string> entries;
};

void record(void *data, calldata_t *)
{
	auto *r = static_cast<Recorder *>(data);
	r->calls++;
	r->journal->entries.push_back(r->tag);
}

// A global callback is told which signal ran, so the entry carries the name too, as in
// "g1:update".
void record_global(void *data, const char *name, calldata_t *)
{
	auto *r = static_cast<Recorder *>(data);
	r->calls++;
	r->journal->entries.push_back(r->tag + ":" + name);
}

// Records before removing itself, so the journal shows the one call. The removal takes no handler
// or pair: it applies to the connection being called, and so belongs inside a callback.
void remove_self(void *data, calldata_t *cd)
{
	record(data, cd);
	signal_handler_remove_current();
}

void remove_self_global(void *data, const char *name, calldata_t *cd)
{
	record_global(data, name, cd);
	signal_handler_remove_current();
}

class SignalTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Taken before the handler exists, so the comparison in TearDown covers the handler, its
		// declarations and its connections.
		allocs_before = bnum_allocs();
		handler = signal_handler_create();
		ASSERT_NE(handler, nullptr);
		ASSERT_TRUE(signal_handler_add(handler, "void update(ptr source)"));
		ASSERT_TRUE(signal_handler_add(handler, "void rename(string new_name, string prev_name)"));
	}

	void TearDown() override
	{
		// The pointer is null here after tests in which the last connection has already freed the
		// handler, so destroy has to accept null.
		signal_handler_destroy(handler);
		EXPECT_EQ(bnum_allocs(), allocs_before) << "handler memory left behind";
	}

	Recorder recorder(const std::string &tag) { return Recorder{&journal, tag}; }

	// Emits with empty calldata in a stack buffer, which needs no calldata_free. Callbacks that
	// read parameters need calldata filled by the test instead.
	void emit(const char *signal)
	{
		uint8_t stack[128];
		calldata_t cd;
		calldata_init_fixed(&cd, stack, sizeof(stack));
		signal_handler_signal(handler, signal, &cd);
	}

	long allocs_before = 0;
	signal_handler_t *handler = nullptr;
	Journal journal;
};

TEST_F(SignalTest, CallbacksRunInConnectionOrderThenGlobals)
{
	Recorder a = recorder("a"), b = recorder("b"), c = recorder("c");
	Recorder g1 = recorder("g1"), g2 = recorder("g2"), other = recorder("other");
	// Connected before a, b and c but expected after them: globals run once the signal's own
	// callbacks are done, in their own connection order.
	signal_handler_connect_global(handler, record_global, &g1);
	signal_handler_connect(handler, "update", record, &a);
	signal_handler_connect(handler, "update", record, &b);
	signal_handler_connect(handler, "rename", record, &other);
	signal_handler_connect(handler, "update", record, &c);
	signal_handler_connect_global(handler, record_global, &g2);

	emit("update");
	EXPECT_EQ(journal.entries,
		  (std::vector<std::string>{"a", "b", "c", "g1:update", "g2:update"}));

	journal.entries.clear();
	emit("rename");
	EXPECT_EQ(journal.entries, (std::vector<std::string>{"other", "g1:rename", "g2:rename"}));
}

TEST_F(SignalTest, UndeclaredSignalRunsNothing)
{
	Recorder a = recorder("a"), g = recorder("g");
	signal_handler_connect(handler, "update", record, &a);
	signal_handler_connect_global(handler, record_global, &g);

	// Names match exactly: neither another case nor a prefix of "update" counts. The global
	// callback stays silent too, since there is no declared signal to report.
	emit("no_such_signal");
	emit("Update");
	emit("updat");
	EXPECT_TRUE(journal.entries.empty());

	// A null name or a null handler makes the emission do nothing, even with null calldata.
	signal_handler_signal(handler, nullptr, nullptr);
	signal_handler_signal(nullptr, "update", nullptr);
	EXPECT_TRUE(journal.entries.empty());
}

TEST_F(SignalTest, DeclarationsAreCheckedAndUnique)
{
	LogCapture log;
	// The name alone decides: a different parameter list does not make a second "update".
	EXPECT_FALSE(signal_handler_add(handler, "void update(ptr other)"));
	EXPECT_EQ(log.count(LOG_WARNING, "Signal declaration 'update' exists"), 1);

	EXPECT_FALSE(signal_handler_add(handler, "void return()"));
	EXPECT_EQ(log.count(LOG_ERROR, "Signal declaration invalid: void return()"), 1);

	EXPECT_FALSE(signal_handler_add(nullptr, "void x()"));

	// The null entry ends the list. One refused declaration makes the result false, yet "show"
	// before it and "hide" after it are both added, as the emissions below show.
	const char *decls[] = {"void show()", "void update()", "void hide()", nullptr};
	EXPECT_FALSE(signal_handler_add_array(handler, decls)); // "update" exists: goes on
	Recorder s = recorder("show"), h = recorder("hide");
	signal_handler_connect(handler, "show", record, &s);
	signal_handler_connect(handler, "hide", record, &h);
	emit("show");
	emit("hide");
	EXPECT_EQ(journal.entries, (std::vector<std::string>{"show", "hide"}));

	const char *more[] = {"void activate(bool active)", "void deactivate()", nullptr};
	EXPECT_TRUE(signal_handler_add_array(handler, more));
}

TEST_F(SignalTest, ConnectingToUndeclaredSignalWarns)
{
	LogCapture log;
	Recorder a = recorder("a");
	// Both ways of connecting log the same text, hence the count of two.
	signal_handler_connect(handler, "missing", record, &a);
	signal_handler_connect_ref(handler, "missing", record, &a);
	EXPECT_EQ(log.count(LOG_WARNING, "signal_handler_connect: signal 'missing' not found"), 2);

	// No reference was taken: the owner's release frees the handler (checked in TearDown).
	signal_handler_disconnect(handler, "missing", record, &a);
	// This signal is declared but the pair was not connected to it. Neither disconnect logs
	// anything, so the two earlier warnings are still the only lines.
	signal_handler_disconnect(handler, "update", record, &a);
	EXPECT_TRUE(log.lines.size() == 2);
}

TEST_F(SignalTest, RemoveCurrentAndDisconnectDuringEmission)
{
	// The first callback removes itself while the list is being walked, and that must not make the
	// walk skip the second one.
	Recorder once = recorder("once"), stays = recorder("stays");
	signal_handler_connect(handler, "update", remove_self, &once);
	signal_handler_connect(handler, "update", record, &stays);

	emit("update");
	emit("update");
	EXPECT_EQ(journal.entries, (std::vector<std::string>{"once", "stays", "stays"}));
}

struct Disconnector {
	signal_handler_t *handler;
	Recorder *victim;
};

// Disconnects the victim, which sits later in the list being walked. In the second emission the
// pair is already gone, and disconnecting it again has to change nothing.
void disconnect_victim(void *data, calldata_t *)
{
	auto *d = static_cast<Disconnector *>(data);
	d->victim->journal->entries.push_back("disconnector");
	signal_handler_disconnect(d->handler, "update", record, d->victim);
}

TEST_F(SignalTest, CallbackDisconnectedByAnEarlierOneIsNotCalled)
{
	Recorder before = recorder("before"), victim = recorder("victim");
	Disconnector d{handler, &victim};
	signal_handler_connect(handler, "update", record, &before);
	signal_handler_connect(handler, "update", disconnect_victim, &d);
	signal_handler_connect(handler, "update", record, &victim);

	emit("update");
	emit("update");
	EXPECT_EQ(journal.entries,
		  (std::vector<std::string>{"before", "disconnector", "before", "disconnector"}));
	EXPECT_EQ(victim.calls, 0);
}

// Carries what a callback needs to change the handler's connections while it is being called.
struct Connector {
	signal_handler_t *handler;
	Recorder *late;
	int calls = 0;
};

void connect_late(void *data, calldata_t *)
{
	auto *c = static_cast<Connector *>(data);
	// Connects in the first call alone, so the second emission shows a lasting connection rather
	// than a fresh one.
	if (c->calls++ == 0)
		signal_handler_connect(c->handler, "update", record, c->late);
}

TEST_F(SignalTest, CallbackConnectedDuringEmissionRunsInIt)
{
	Recorder late = recorder("late");
	Connector c{handler, &late};
	signal_handler_connect(handler, "update", connect_late, &c);

	emit("update");
	// The new entry goes to the end of the list, which the running emission has not reached yet.
	EXPECT_EQ(late.calls, 1);
	emit("update");
	EXPECT_EQ(late.calls, 2);
}

// The old entry is marked as gone but may still be in the list during the emission, so connecting
// the same pair must not mistake it for a live duplicate.
void disconnect_then_reconnect(void *data, calldata_t *)
{
	auto *c = static_cast<Connector *>(data);
	c->calls++;
	signal_handler_disconnect(c->handler, "update", record, c->late);
	signal_handler_connect(c->handler, "update", record, c->late);
}

TEST_F(SignalTest, PairReconnectedDuringEmissionStaysConnected)
{
	Recorder target = recorder("target");
	Connector c{handler, &target};
	signal_handler_connect(handler, "update", record, &target);
	signal_handler_connect(handler, "update", disconnect_then_reconnect, &c);

	// The new connection is called in the running emission too, like any other.
	emit("update");
	// The first call comes from the original entry, the second from the one added behind the
	// reconnecting callback.
	EXPECT_EQ(target.calls, 2);
	// With the reconnecting callback gone, the count can rise from 2 to 3 only if the pair stayed
	// connected by itself.
	signal_handler_disconnect(handler, "update", disconnect_then_reconnect, &c);
	emit("update");
	EXPECT_EQ(target.calls, 3);
}

TEST_F(SignalTest, ConnectingTwice)
{
	Recorder a = recorder("a");
	signal_handler_connect(handler, "update", record, &a);
	signal_handler_connect(handler, "update", record, &a);
	emit("update");
	EXPECT_EQ(a.calls, 1);
	// The second plain connect was ignored, so a single disconnect is enough to silence the pair.
	signal_handler_disconnect(handler, "update", record, &a);
	emit("update");
	EXPECT_EQ(a.calls, 1);

	// Each reference-keeping connection is its own entry with its own reference.
	Recorder r = recorder("r");
	signal_handler_connect_ref(handler, "update", record, &r);
	signal_handler_connect_ref(handler, "update", record, &r);
	emit("update");
	EXPECT_EQ(r.calls, 2);

	// Taken while the owner and two connections hold the handler. The count must not move until
	// the second of the two disconnects below.
	const long live = bnum_allocs();
	signal_handler_destroy(handler); // the owner lets go; two references remain
	signal_handler_disconnect(handler, "update", record, &r);
	EXPECT_EQ(bnum_allocs(), live);
	emit("update");
	EXPECT_EQ(r.calls, 3);
	signal_handler_disconnect(handler, "update", record, &r);
	EXPECT_EQ(bnum_allocs(), allocs_before); // the last reference freed it
	// The handler no longer exists, so TearDown must not be given its address.
	handler = nullptr;
}

TEST_F(SignalTest, KeptHandlerIsFreedByItsLastDisconnect)
{
	Recorder r = recorder("r");
	// The connection holds a reference of its own, so the destroy below gives up the owner's share
	// and the handler can still emit.
	signal_handler_connect_ref(handler, "rename", record, &r);
	const long live = bnum_allocs();
	signal_handler_destroy(handler);
	EXPECT_EQ(bnum_allocs(), live);

	emit("rename");
	EXPECT_EQ(r.calls, 1);

	signal_handler_disconnect(handler, "rename", record, &r);
	EXPECT_EQ(bnum_allocs(), allocs_before);
	handler = nullptr;
}

TEST_F(SignalTest, KeptHandlerReleasedByRemoveCurrentIsFreed)
{
	Recorder r = recorder("r");
	// After the destroy this connection holds the last reference, and it drops it from inside a
	// call made by that same handler. The memory has to last until the emission returns.
	signal_handler_connect_ref(handler, "update", remove_self, &r);
	signal_handler_destroy(handler);

	emit("update");
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(bnum_allocs(), allocs_before);
	handler = nullptr;
}

struct OwnerRelease {
	signal_handler_t *handler;
	int calls = 0;
};

// The order matters: after the destroy, the connection's own reference keeps the handler valid for
// the disconnect, which then drops the last one.
void release_owner_and_self(void *data, calldata_t *)
{
	auto *o = static_cast<OwnerRelease *>(data);
	o->calls++;
	signal_handler_destroy(o->handler);
	signal_handler_disconnect(o->handler, "update", release_owner_and_self, o);
}

TEST_F(SignalTest, HandlerReleasedEntirelyInsideItsEmissionIsFreedAfterIt)
{
	OwnerRelease o{handler};
	signal_handler_connect_ref(handler, "update", release_owner_and_self, &o);
	Recorder g = recorder("g");
	signal_handler_connect_global(handler, record_global, &g);

	emit("update");
	EXPECT_EQ(o.calls, 1);
	EXPECT_EQ(g.calls, 1); // still runs on the live handler
	EXPECT_EQ(bnum_allocs(), allocs_before);
	handler = nullptr;
}

// Names a connection on "rename" that a callback of "update" will drop.
struct OtherSignalRelease {
	signal_handler_t *handler;
	Recorder *kept;
};

void drop_rename_connection(void *data, calldata_t *)
{
	auto *o = static_cast<OtherSignalRelease *>(data);
	signal_handler_disconnect(o->handler, "rename", record, o->kept);
}

TEST_F(SignalTest, LastReferenceDroppedFromAnotherSignalsCallback)
{
	Recorder kept = recorder("kept"), after = recorder("after");
	OtherSignalRelease o{handler, &kept};
	// This is the one reference left after the owner's destroy; the two "update" connections hold
	// none.
	signal_handler_connect_ref(handler, "rename", record, &kept);
	signal_handler_connect(handler, "update", drop_rename_connection, &o);
	signal_handler_connect(handler, "update", record, &after);
	signal_handler_destroy(handler);

	// Drops the last reference while "update" is running: the handler must outlive
	// the emission and be freed at its end.
	emit("update");
	// The second callback still has to run, although the first has already dropped the last
	// reference.
	EXPECT_EQ(after.calls, 1);
	EXPECT_EQ(bnum_allocs(), allocs_before);
	handler = nullptr;
}

TEST_F(SignalTest, GlobalCallbacks)
{
	Recorder g = recorder("g"), once = recorder("once");
	signal_handler_connect_global(handler, record_global, &g);
	// Connecting the same global pair again is ignored: the journal holds one "g:update", not two.
	signal_handler_connect_global(handler, record_global, &g);
	signal_handler_connect_global(handler, remove_self_global, &once);
	// A null handler or a null callback is ignored, so neither call adds an entry.
	signal_handler_connect_global(nullptr, record_global, &g);
	signal_handler_connect_global(handler, nullptr, &g);

	emit("update");
	emit("rename");
	EXPECT_EQ(journal.entries,
		  (std::vector<std::string>{"g:update", "once:update", "g:rename"}));

	signal_handler_disconnect_global(handler, record_global, &g);
	emit("update");
	// The count stays at the two calls from the first "update" and the "rename".
	EXPECT_EQ(g.calls, 2);
}

struct GlobalSelfDisconnect {
	signal_handler_t *handler;
	int calls = 0;
};

// Disconnecting marks the running entry as gone, so the pair can be connected again at once
// without counting as a duplicate.
void global_disconnect_self(void *data, const char *, calldata_t *)
{
	auto *d = static_cast<GlobalSelfDisconnect *>(data);
	d->calls++;
	signal_handler_disconnect_global(d->handler, global_disconnect_self, d);
	// Reconnecting the pair inside the call makes a new live entry.
	if (d->calls == 1)
		signal_handler_connect_global(d->handler, global_disconnect_self, d);
}

TEST_F(SignalTest, GlobalCallbackDisconnectingItselfIsErasedAfterTheEmission)
{
	GlobalSelfDisconnect d{handler};
	signal_handler_connect_global(handler, global_disconnect_self, &d);
	emit("update"); // runs the entry, then the reconnected one
	// The second call comes from the reconnected entry. It disconnects itself without
	// reconnecting, so the next emission finds nothing to call.
	EXPECT_EQ(d.calls, 2);
	emit("update");
	EXPECT_EQ(d.calls, 2);
}

void nested_emit(void *data, calldata_t *cd)
{
	auto *r = static_cast<Recorder *>(data);
	record(data, cd);
	// The condition limits the nesting to one level; without it the callback would emit without
	// end.
	if (r->calls == 1) {
		signal_handler_t *h = (signal_handler_t *)calldata_ptr(cd, "source");
		signal_handler_signal(h, "update", cd);
	}
}

TEST_F(SignalTest, SameSignalMayBeEmittedFromItsOwnCallback)
{
	Recorder n = recorder("nested"), tail = recorder("tail");
	signal_handler_connect(handler, "update", nested_emit, &n);
	signal_handler_connect(handler, "update", record, &tail);

	calldata_t cd;
	calldata_init(&cd);
	// The nested callback finds the handler through this value, which the fixture's emit does not
	// set.
	calldata_set_ptr(&cd, "source", handler);
	signal_handler_signal(handler, "update", &cd);
	calldata_free(&cd);
	// The inner emission runs both callbacks to the end before the outer one goes on to its own
	// "tail".
	EXPECT_EQ(journal.entries, (std::vector<std::string>{"nested", "nested", "tail", "tail"}));
}

void halve_volume(void *, calldata_t *cd)
{
	calldata_set_float(cd, "volume", calldata_float(cd, "volume") / 2);
}

void mute_if_quiet(void *, calldata_t *cd)
{
	if (calldata_float(cd, "volume") < 0.3)
		calldata_set_bool(cd, "muted", true);
}

TEST_F(SignalTest, InOutValuesAreReadBackAfterTheSignal)
{
	ASSERT_TRUE(signal_handler_add(handler, "void volume(ptr source, in out float volume, in out bool muted)"));
	// The order of these two matters: 0.5 is not below 0.3, but the halved 0.25 is, so muting
	// depends on the first callback's change being visible to the second.
	signal_handler_connect(handler, "volume", halve_volume, nullptr);
	signal_handler_connect(handler, "volume", mute_if_quiet, nullptr);

	uint8_t stack[128];
	calldata_t cd;
	calldata_init_fixed(&cd, stack, sizeof(stack));
	calldata_set_ptr(&cd, "source", handler);
	calldata_set_float(&cd, "volume", 0.5);
	calldata_set_bool(&cd, "muted", false);
	signal_handler_signal(handler, "volume", &cd);

	// Both 0.5 and 0.25 are exact in binary, so comparing for equality is sound here.
	EXPECT_EQ(calldata_float(&cd, "volume"), 0.25);
	EXPECT_TRUE(calldata_bool(&cd, "muted"));
}

// The counter is atomic, so the total is right even if callbacks run on several threads at once.
void count_atomically(void *data, calldata_t *)
{
	++*static_cast<std::atomic<int> *>(data);
}

TEST_F(SignalTest, ThreadsEmitConnectAndDisconnectTogether)
{
	std::atomic<int> steady{0}, churn{0};
	signal_handler_connect(handler, "update", count_atomically, &steady);

	const int rounds = 2000;
	std::vector<std::thread> threads;
	for (int t = 0; t < 3; t++)
		threads.emplace_back([&] {
			// Calldata belongs to its thread; the handler is what the threads share.
			uint8_t stack[128];
			calldata_t cd;
			calldata_init_fixed(&cd, stack, sizeof(stack));
			for (int i = 0; i < rounds; i++)
				signal_handler_signal(handler, "update", &cd);
		});
	threads.emplace_back([&] {
		for (int i = 0; i < rounds; i++) {
			// Takes and drops a handler reference in each round, so a lost or doubled one would
			// also show in TearDown's allocation check.
			signal_handler_connect_ref(handler, "update", count_atomically, &churn);
			signal_handler_disconnect(handler, "update", count_atomically, &churn);
		}
	});
	for (auto &t : threads)
		t.join();

	// Three threads with 2000 rounds make 6000 calls of the steady connection, however the other
	// thread's changes fall. The churn count depends on timing and is not checked.
	EXPECT_EQ(steady.load(), 3 * rounds);
	emit("update");
	EXPECT_EQ(steady.load(), 3 * rounds + 1);
}

// Procedures

struct Hooked {
	bool hooked = true;
	const char *title = "Game";
	int activations = 0;
};

// Results go back through the same calldata, under the names declared as out parameters.
void get_hooked(void *data, calldata_t *cd)
{
	auto *h = static_cast<Hooked *>(data);
	calldata_set_bool(cd, "hooked", h->hooked);
	calldata_set_string(cd, "title", h->title);
}

void activate(void *data, calldata_t *cd)
{
	auto *h = static_cast<Hooked *>(data);
	if (calldata_bool(cd, "active"))
		h->activations++;
}

// The result of a procedure is stored under the name "return", next to its arguments.
void add_ints(void *, calldata_t *cd)
{
	calldata_set_int(cd, "return", calldata_int(cd, "a") + calldata_int(cd, "b"));
}

// Gives a result that the right procedure cannot give for 1 and 2, which reveals which of two
// registrations was called.
void add_ints_wrong(void *, calldata_t *cd)
{
	calldata_set_int(cd, "return", -1);
}

TEST(Proc, CalledByNameWithCalldata)
{
	const long before = bnum_allocs();
	proc_handler_t *ph = proc_handler_create();
	ASSERT_NE(ph, nullptr);

	Hooked h;
	proc_handler_add(ph, "void get_hooked(out bool hooked, out string title)", get_hooked, &h);
	proc_handler_add(ph, "void activate(bool active)", activate, &h);
	proc_handler_add(ph, "int add(int a, int b)", add_ints, nullptr);

	calldata_t cd;
	calldata_init(&cd);
	EXPECT_TRUE(proc_handler_call(ph, "get_hooked", &cd));
	EXPECT_TRUE(calldata_bool(&cd, "hooked"));
	EXPECT_STREQ(calldata_string(&cd, "title"), "Game");

	// Drops the previous call's values, so the next procedure sees just what is set for it.
	calldata_clear(&cd);
	calldata_set_bool(&cd, "active", true);
	EXPECT_TRUE(proc_handler_call(ph, "activate", &cd));
	EXPECT_EQ(h.activations, 1);

	calldata_clear(&cd);
	calldata_set_int(&cd, "a", 40);
	calldata_set_int(&cd, "b", 2);
	EXPECT_TRUE(proc_handler_call(ph, "add", &cd));
	EXPECT_EQ(calldata_int(&cd, "return"), 42);
	calldata_free(&cd);

	proc_handler_destroy(ph);
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(Proc, UnknownDuplicateAndInvalid)
{
	LogCapture log;
	const long before = bnum_allocs();
	proc_handler_t *ph = proc_handler_create();

	calldata_t cd;
	calldata_init(&cd);
	// An unknown name, a null handler and a null name each make the call return false.
	EXPECT_FALSE(proc_handler_call(ph, "add", &cd));
	EXPECT_FALSE(proc_handler_call(nullptr, "add", &cd));
	EXPECT_FALSE(proc_handler_call(ph, nullptr, &cd));

	proc_handler_add(ph, "int add(int a, int b)", add_ints, nullptr);
	proc_handler_add(ph, "int add(int a, int b)", add_ints_wrong, nullptr);
	EXPECT_EQ(log.count(LOG_WARNING, "Procedure 'add' already exists"), 1);

	calldata_set_int(&cd, "a", 1);
	calldata_set_int(&cd, "b", 2);
	EXPECT_TRUE(proc_handler_call(ph, "add", &cd));
	EXPECT_EQ(calldata_int(&cd, "return"), 3); // the first one stays

	// The name "return" is refused as a declaration, so nothing is registered and calling it
	// fails.
	proc_handler_add(ph, "void return()", add_ints, nullptr);
	EXPECT_EQ(log.count(LOG_ERROR, "Function declaration invalid: void return()"), 1);
	EXPECT_FALSE(proc_handler_call(ph, "return", &cd));

	// Adding to a null handler and destroying one are both accepted and do nothing.
	proc_handler_add(nullptr, "void x()", add_ints, nullptr);
	proc_handler_destroy(nullptr);

	calldata_free(&cd);
	proc_handler_destroy(ph);
	EXPECT_EQ(bnum_allocs(), before);
}

} // namespace
