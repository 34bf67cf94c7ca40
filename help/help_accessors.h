// The seven host-callable functions through which the help system reads the
// run time's settings, changes them while help is on screen and puts them
// back. They read and write the run time's state in place (host_settings.h,
// host_hot_keys.h) and keep none of their own.
//
//   HELP_CON, HELP_CUR, HELP_DEL, HELP_ESC, HELP_SCO ([new value])
//     Return the console, cursor, deleted, escape or scoreboard setting as a
//     logical, as it was before the call. With one parameter or more, store
//     the first 16-bit word of parameter 1 (host_param_logical, any kind) as
//     the new setting; further parameters are ignored. HELP_CUR only stores
//     the word: it neither hides nor shows the cursor.
//   HELP_RLC ()
//     Returns the cursor-shape word as a 16-bit number (0x0607 = 1543 for scan
//     lines 6 to 7). Parameters are ignored.
//   HELP_KEY (key [, proc_ref])
//     Returns the proc_ref of the first hot-key entry holding the key (0 when
//     none does). With exactly two parameters, stores proc_ref (32 bits) in
//     that entry, or binds the key in the first free entry (dropping the
//     binding when none is free). Neither count nor kinds are tested: the key
//     is host_param_int(1), so a call without parameters looks up key 0 and
//     finds the first free entry. It never removes an entry.
//
// No accessor reports a failure.
#ifndef SIGINDEX_HELP_HELP_ACCESSORS_H_
#define SIGINDEX_HELP_HELP_ACCESSORS_H_

namespace sigindex::help {

void HELP_CON();
void HELP_CUR();
void HELP_DEL();
void HELP_ESC();
void HELP_SCO();
void HELP_RLC();
void HELP_KEY();

// Registers the seven functions under their names with the host run time.
// Returns true when all are registered; calling it again does no harm.
bool register_help_accessors();

}  // namespace sigindex::help

#endif  // SIGINDEX_HELP_HELP_ACCESSORS_H_
