// Checks a fuzz target makes after every input: the engine left nothing
// behind and its tables agree with themselves.
#ifndef SIGINDEX_FUZZ_SUPPORT_ENGINE_CHECKS_H_
#define SIGINDEX_FUZZ_SUPPORT_ENGINE_CHECKS_H_

namespace sigindex::fuzzing {

// Makes create and open take the engine's memory from the tests' counting
// table (tests/support/engine_memory.h), so that check_nothing_left sees it.
void use_counting_memory();
// Closes every handle still open (with the file layer as it is).
void close_every_handle();
// No handle open, no LockSlot held, no engine or host memory live, no
// in-memory descriptor open, and no block freed with a wrong size.
void check_nothing_left();
// Every open handle has its block, buffers and descriptor; free slots are empty.
void check_handle_table();

}  // namespace sigindex::fuzzing

#endif  // SIGINDEX_FUZZ_SUPPORT_ENGINE_CHECKS_H_
