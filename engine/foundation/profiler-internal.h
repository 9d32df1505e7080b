#pragma once
// Pieces of the profiler that work on plain values: the duration histogram kept per
// tree node, and the statistics and text of one logged line. Private to the engine
// (nothing here is exported); the profiler and its tests share this one copy.

#include <math.h>
#include <string.h>

#include "bmem.h"
#include "dstr.h"
#include "profiler.h"

// Durations are kept in whole microseconds, rounded to the nearest one.
static inline uint64_t profile_ns_to_us(uint64_t ns)
{
	return (ns + 500) / 1000;
}

/* ------------------------------------------------------------------------- */
/* duration histogram: an open-addressing map from microseconds to a count   */

struct profile_histogram_slot {
	// 0 marks an empty slot; otherwise 1 + distance from the key's home position.
	uint32_t probes;
	uint64_t time_delta;
	uint64_t count;
};

struct profile_time_histogram {
	size_t size;
	size_t occupied;
	profile_histogram_slot *slots;

	// After a growth the previous slots are moved over a few at a time, so that no
	// single sample pays for rehashing the whole map.
	size_t migration_pos;
	size_t old_size;
	size_t old_occupied;
	profile_histogram_slot *old_slots;
};

static const size_t profile_histogram_migration_step = 8;
static const double profile_histogram_max_load = 0.7;

static inline void profile_histogram_init(profile_time_histogram *map)
{
	memset(map, 0, sizeof(*map));
	map->size = 1;
	map->slots = (profile_histogram_slot *)bzalloc(sizeof(profile_histogram_slot));
}

static inline void profile_histogram_free(profile_time_histogram *map)
{
	bfree(map->slots);
	bfree(map->old_slots);
	memset(map, 0, sizeof(*map));
}

static inline void profile_histogram_add(profile_time_histogram *map, uint64_t key, uint64_t count);

/* Moves every entry still in the old slot array into the current one and frees it. */
static inline void profile_histogram_migrate_all(profile_time_histogram *map)
{
	profile_histogram_slot *old = map->old_slots;
	if (!old)
		return;

	// Detached first: an addition below that grows the map must not see this array.
	const size_t old_size = map->old_size;
	size_t pos = map->migration_pos;
	map->old_slots = nullptr;
	map->old_size = 0;
	map->old_occupied = 0;
	map->migration_pos = 0;

	for (; pos < old_size; pos++) {
		if (old[pos].probes)
			profile_histogram_add(map, old[pos].time_delta, old[pos].count);
	}
	bfree(old);
}

/* Moves at most a few old slots; called before each added sample. */
static inline void profile_histogram_migrate_step(profile_time_histogram *map)
{
	profile_histogram_slot *old = map->old_slots;
	if (!old)
		return;

	if (!map->old_occupied) {
		bfree(old);
		map->old_slots = nullptr;
		map->old_size = 0;
		map->migration_pos = 0;
		return;
	}

	for (size_t looked = 0; looked < profile_histogram_migration_step; looked++) {
		// An addition that grew the map has already moved (and freed) this array.
		if (map->old_slots != old || map->migration_pos >= map->old_size)
			break;

		const size_t pos = map->migration_pos++;
		const profile_histogram_slot slot = old[pos];
		if (!slot.probes)
			continue;

		old[pos].probes = 0;
		map->old_occupied--;
		profile_histogram_add(map, slot.time_delta, slot.count);

		if (map->old_slots == old && !map->old_occupied)
			break;
	}
}

static inline void profile_histogram_grow(profile_time_histogram *map)
{
	// Moving the old entries can itself grow the map and leave a newer old array.
	while (map->old_slots)
		profile_histogram_migrate_all(map);

	map->old_slots = map->slots;
	map->old_size = map->size;
	map->old_occupied = map->occupied;
	map->migration_pos = 0;

	map->size = map->size * 2 > 16 ? map->size * 2 : 16;
	map->slots = (profile_histogram_slot *)bzalloc(map->size * sizeof(profile_histogram_slot));
	map->occupied = 0;
}

/* Adds count to the bucket of key. Robin Hood linear probing: an entry lying closer to
 * its home than the newcomer would gives up its slot, keeping probe runs short. */
static inline void profile_histogram_add(profile_time_histogram *map, uint64_t key, uint64_t count)
{
	uint64_t home = key % map->size;
	uint32_t probes = 1;

	for (;;) {
		profile_histogram_slot *slot = &map->slots[(home + probes) % map->size];

		if (!slot->probes) {
			slot->probes = probes;
			slot->time_delta = key;
			slot->count = count;
			map->occupied++;
			return;
		}

		if (slot->time_delta == key) {
			slot->count += count;
			return;
		}

		if (slot->probes < probes) {
			if ((double)map->occupied / (double)map->size > profile_histogram_max_load) {
				profile_histogram_grow(map);
				profile_histogram_add(map, key, count);
				return;
			}

			const profile_histogram_slot evicted = *slot;
			slot->probes = probes;
			slot->time_delta = key;
			slot->count = count;

			key = evicted.time_delta;
			count = evicted.count;
			probes = evicted.probes;
			home = key % map->size;
		}

		probes++;
	}
}

/* ------------------------------------------------------------------------- */
/* logged lines                                                              */

// The blank before each unit is a no-break space, so a line never breaks between a
// figure and its unit.
#define PROFILE_NBSP "\xC2\xA0"

static const size_t profile_ancestor_bits = 64;

static inline bool profile_bit_is_set(uint64_t bits, size_t bit)
{
	return bit < profile_ancestor_bits && (bits & ((uint64_t)1 << bit)) != 0;
}

static inline uint64_t profile_bit_set(uint64_t bits, size_t bit)
{
	return bit < profile_ancestor_bits ? bits | ((uint64_t)1 << bit) : bits;
}

static inline uint64_t profile_bits_clear_from(uint64_t bits, size_t bit)
{
	return bit < profile_ancestor_bits ? bits & (((uint64_t)1 << bit) - 1) : bits;
}

/* Tree drawing before a line at depth; bit i of ancestor_bits set means "more siblings
 * follow at level i + 1". */
static inline void profile_make_indent(dstr *prefix, size_t depth, uint64_t ancestor_bits)
{
	dstr_free(prefix);
	for (size_t i = 1; i <= depth; i++) {
		const bool more = profile_bit_is_set(ancestor_bits, i - 1);
		if (i == depth)
			dstr_cat(prefix, more ? " \xE2\x94\xA3" : " \xE2\x94\x97");
		else
			dstr_cat(prefix, more ? " \xE2\x94\x83" : "  ");
	}
}

struct profile_call_stats {
	uint64_t median;
	uint64_t percentile99;
	double percent_below;
};

/* Statistics of call times sorted largest first; percent_below only when expected is set. */
static inline void profile_call_stats_compute(const profiler_time_entries_t *times, uint64_t total, uint64_t expected,
					      profile_call_stats *stats)
{
	memset(stats, 0, sizeof(*stats));

	bool have_percentile99 = false;
	bool have_median = false;
	uint64_t running = 0;
	uint64_t at_or_above_expected = 0;
	for (size_t i = 0; i < times->num; i++) {
		const profiler_time_entry_t *time = &times->array[i];
		running += time->count;

		if (!have_percentile99 && running * 100 >= total) {
			stats->percentile99 = time->time_delta;
			have_percentile99 = true;
		}
		if (!have_median && running * 2 >= total) {
			stats->median = time->time_delta;
			have_median = true;
		}
		if (time->time_delta >= expected)
			at_or_above_expected += time->count;
	}

	if (expected && total)
		stats->percent_below = 100. * (1. - (double)at_or_above_expected / (double)total);
}

/* The text of one call-time line (times in microseconds, shown in milliseconds). */
static inline void profile_format_call_line(dstr *text, const char *prefix, const char *name, uint64_t min_time,
					    uint64_t max_time, uint64_t count, uint64_t expected,
					    uint64_t parent_calls, const profile_call_stats *stats)
{
	if (min_time == max_time) {
		dstr_printf(text, "%s%s: %g" PROFILE_NBSP "ms", prefix, name, min_time / 1000.);
	} else {
		dstr_printf(text,
			    "%s%s: min=%g" PROFILE_NBSP "ms, median=%g" PROFILE_NBSP "ms, max=%g" PROFILE_NBSP
			    "ms, 99th percentile=%g" PROFILE_NBSP "ms",
			    prefix, name, min_time / 1000., stats->median / 1000., max_time / 1000.,
			    stats->percentile99 / 1000.);
		if (expected)
			dstr_catf(text, ", %g%% below %g" PROFILE_NBSP "ms", stats->percent_below, expected / 1000.);
	}

	if (parent_calls && parent_calls != count) {
		const double ratio = (double)count / (double)parent_calls;
		if (llround(ratio * 10.) != 10)
			dstr_catf(text, ", %g calls per parent call", ratio);
	}
}

struct profile_interval_stats {
	uint64_t median;
	double within;
	double lower;
	double higher;
};

/* How the times between calls (sorted largest first) fall around expected ± 2 %. */
static inline void profile_interval_stats_compute(const profiler_time_entries_t *times, uint64_t total,
						  uint64_t min_time, uint64_t max_time, uint64_t expected,
						  profile_interval_stats *stats)
{
	memset(stats, 0, sizeof(*stats));

	const uint64_t upper_bound = (uint64_t)(expected * 1.02 + 0.5);
	const uint64_t lower_bound = (uint64_t)(expected * 0.98);

	uint64_t running = 0;
	for (size_t i = 0; i < times->num; i++) {
		running += times->array[i].count;
		if (running * 2 >= total) {
			stats->median = times->array[i].time_delta;
			break;
		}
	}

	if (min_time >= upper_bound) {
		stats->higher = 100.;
		return;
	}
	if (max_time <= upper_bound && min_time >= lower_bound) {
		stats->within = 100.;
		return;
	}

	bool found_upper = max_time <= upper_bound;
	bool found_lower = false;
	running = 0;
	for (size_t i = 0; i < times->num; i++) {
		const profiler_time_entry_t *time = &times->array[i];
		if (!found_upper && time->time_delta <= upper_bound) {
			stats->higher = (double)running / (double)total * 100.;
			running = 0;
			found_upper = true;
		}
		if (!found_lower && time->time_delta < lower_bound) {
			stats->within = (double)running / (double)total * 100.;
			running = 0;
			found_lower = true;
		}
		running += time->count;
	}

	if (!found_upper)
		stats->higher = 100.;
	else if (found_lower)
		stats->lower = (double)running / (double)total * 100.;
	else
		stats->within = (double)running / (double)total * 100.;
}

static inline void profile_format_interval_line(dstr *text, const char *prefix, const char *name, uint64_t min_time,
						uint64_t max_time, uint64_t expected,
						const profile_interval_stats *stats)
{
	dstr_printf(text,
		    "%s%s: min=%g" PROFILE_NBSP "ms, median=%g" PROFILE_NBSP "ms, max=%g" PROFILE_NBSP
		    "ms, %g%% within \xC2\xB1"
		    "2%% of %g" PROFILE_NBSP "ms (%g%% lower, %g%% higher)",
		    prefix, name, min_time / 1000., stats->median / 1000., max_time / 1000., stats->within,
		    expected / 1000., stats->lower, stats->higher);
}
