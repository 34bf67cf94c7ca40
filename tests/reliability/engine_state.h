// Checks that the engine's own tables and the operating system agree that
// nothing was left behind: the handle table, the LockSlot table, open
// descriptors and byte-range locks on a file.
#ifndef SIGINDEX_TESTS_RELIABILITY_ENGINE_STATE_H_
#define SIGINDEX_TESTS_RELIABILITY_ENGINE_STATE_H_

#include <gtest/gtest.h>

#include <string>

namespace sigindex::reliability {

// Every free slot is empty (no block, not shared, no lock slot, no memory
// table); every open slot has its control block, its memory table, its
// buffers and a descriptor; every held
// LockSlot is named by exactly one open handle, on that handle's descriptor.
::testing::AssertionResult handle_table_consistent();

// A new descriptor of the file could take a write lock on every byte of it,
// the sharing sentinel included: no handle of this process holds a lock.
::testing::AssertionResult no_lock_on_file(const std::string &path);

// Descriptors open in this process.
int open_descriptor_count();

// True when the process runs with root's rights, so file permissions do not
// keep it out.
bool running_as_root();

}  // namespace sigindex::reliability

#endif  // SIGINDEX_TESTS_RELIABILITY_ENGINE_STATE_H_
