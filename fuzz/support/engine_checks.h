// Checks a fuzz target makes after every input: the engine left nothing
// behind and its tables agree with themselves.
#ifndef SIGINDEX_FUZZ_SUPPORT_ENGINE_CHECKS_H_
#define SIGINDEX_FUZZ_SUPPORT_ENGINE_CHECKS_H_

namespace sigindex::fuzzing {

// Closes every handle still open (with the file layer as it is).
void close_every_handle();
// No handle open, no LockSlot held, no host memory live, no in-memory
// descriptor open, and no host memory freed with a wrong size.
void check_nothing_left();
// Every open handle has its block, buffers and descriptor; free slots are empty.
void check_handle_table();

}  // namespace sigindex::fuzzing

#endif  // SIGINDEX_FUZZ_SUPPORT_ENGINE_CHECKS_H_
