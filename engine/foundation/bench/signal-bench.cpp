// Calldata and signal emission costs against a plain indirect call measured in the
// same run.

#include "bench.h"

#include <chrono>
#include <stdio.h>

#include "foundation/calldata.h"
#include "foundation/signal.h"

namespace {

// Each run's time is divided by this count, which spreads the cost of reading the clock over all
// its calls.
constexpr long iterations = 2000000;

// A steady clock never runs backwards, but its starting point is arbitrary, so only differences
// between two readings mean anything.
double now_ns()
{
	using clock = std::chrono::steady_clock;
	return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch())
		.count();
}

// Best of a few runs, so that a preempted run does not decide the figure.
template<typename Body> double ns_per_iteration(Body body)
{
	double best = 0.0;
	for (int run = 0; run < 5; run++) {
		const double start = now_ns();
		for (long i = 0; i < iterations; i++)
			body(i);
		// The loop's own cost is part of this figure, in the baseline as well as in the rows
		// compared with it.
		const double per = (now_ns() - start) / (double)iterations;
		// The first run must be taken unconditionally, because best starts at 0 and no measured
		// time would be below that.
		if (run == 0 || per < best)
			best = per;
	}
	return best;
}

// Volatile accesses have to be carried out, so the compiler cannot drop the measured work as
// unused.
volatile long sink;

void plain_callback(void *data, calldata_t *cd)
{
	sink = sink + (long)(intptr_t)data + (cd ? 1 : 0);
}

// Looks the value up by name, so an emit to three of these includes three lookups.
void read_volume(void *data, calldata_t *cd)
{
	double volume = 0.0;
	calldata_get_float(cd, "volume", &volume);
	sink = sink + (long)volume + (long)(intptr_t)data;
}

void print_row(const char *what, double ns, double baseline)
{
	// With a baseline of 2 ns, a row of 30 ns prints as 15.0x.
	printf("  %-52s %8.2f ns  (%6.1fx baseline)\n", what, ns, ns / baseline);
}

} // namespace

void run_signal_benchmarks(void)
{
	printf("signals and calldata (%ld iterations, best of 5)\n", iterations);

	// The pointer itself is volatile, so it is reloaded for each call and the compiler cannot
	// inline the callback or call it directly.
	signal_callback_t volatile indirect = plain_callback;
	const double baseline = ns_per_iteration([&](long i) { indirect((void *)(intptr_t)(i & 1), nullptr); });
	printf("  %-52s %8.2f ns\n", "baseline: one indirect call", baseline);

	// Three bare calls show how much of an emit to three callbacks is spent on the calls alone.
	const double three_calls = ns_per_iteration([&](long i) {
		indirect((void *)(intptr_t)1, nullptr);
		indirect((void *)(intptr_t)2, nullptr);
		indirect((void *)(intptr_t)3, nullptr);
	});
	print_row("baseline: three indirect calls", three_calls, baseline);

	// cd keeps its data in this block, so the block has to stay in scope for as long as cd is
	// used, down to the last emit.
	uint8_t stack[128];
	calldata_t cd;
	int source = 0;

	const double set_get = ns_per_iteration([&](long i) {
		calldata_init_fixed(&cd, stack, sizeof(stack));
		calldata_set_ptr(&cd, "source", &source);
		calldata_set_float(&cd, "volume", (double)(i & 7));
		calldata_set_bool(&cd, "muted", (i & 1) != 0);
		sink = sink + (long)calldata_float(&cd, "volume") + (calldata_bool(&cd, "muted") ? 1 : 0) +
		       (calldata_ptr(&cd, "source") ? 1 : 0);
	});
	print_row("calldata: 3 sets + 3 gets, fixed 128-byte block", set_get, baseline);
	// Three sets and three gets make six, so 120 ns would print as 20 ns each; the init call is
	// spread over them too.
	print_row("calldata: per set or get", set_get / 6.0, baseline);

	calldata_t heap;
	calldata_init(&heap);
	calldata_set_ptr(&heap, "source", &source);
	calldata_set_string(&heap, "name", "Mic/Aux");
	// The strings have 7 and 13 characters and alternate, so from the second iteration on each set
	// changes the stored length.
	const double replace = ns_per_iteration([&](long i) {
		calldata_set_string(&heap, "name", (i & 1) ? "Desktop Audio" : "Mic/Aux");
	});
	print_row("calldata: replace a string of another length", replace, baseline);
	calldata_free(&heap);

	signal_handler_t *handler = signal_handler_create();
	if (!handler || !signal_handler_add(handler, "void volume(ptr source, in out float volume)")) {
		printf("  could not set up the signal handler\n");
		signal_handler_destroy(handler);
		return;
	}
	// One callback is connected three times, with different data values telling the connections
	// apart.
	signal_handler_connect(handler, "volume", read_volume, (void *)(intptr_t)1);
	signal_handler_connect(handler, "volume", read_volume, (void *)(intptr_t)2);
	signal_handler_connect(handler, "volume", read_volume, (void *)(intptr_t)3);

	// Filled once outside the timed body, so the next figure covers the emit alone; the one after
	// it refills on each iteration.
	calldata_init_fixed(&cd, stack, sizeof(stack));
	calldata_set_ptr(&cd, "source", &source);
	calldata_set_float(&cd, "volume", 1.0);
	const double emit_only =
		ns_per_iteration([&](long) { signal_handler_signal(handler, "volume", &cd); });
	print_row("signal: emit to 3 callbacks (each reads a float)", emit_only, baseline);

	const double emit_full = ns_per_iteration([&](long i) {
		calldata_init_fixed(&cd, stack, sizeof(stack));
		calldata_set_ptr(&cd, "source", &source);
		calldata_set_float(&cd, "volume", (double)(i & 7));
		signal_handler_signal(handler, "volume", &cd);
	});
	print_row("signal: fill calldata + emit to 3 callbacks", emit_full, baseline);

	// Nothing declares this name, so the figure is the cost of a lookup that finds no signal.
	const double emit_missing =
		ns_per_iteration([&](long) { signal_handler_signal(handler, "no_such_signal", &cd); });
	print_row("signal: emit an undeclared signal", emit_missing, baseline);

	signal_handler_destroy(handler);
}
