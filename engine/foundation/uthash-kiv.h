#pragma once
// The engine's hash tables: uthash with SuperFastHash (seed 0xCAFEBABE), so every table
// hashes its keys the same way.

#define HASH_FUNCTION HASH_SFH
#include <uthash.h>
