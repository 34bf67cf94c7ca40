// The text whose signature an index built by the command stores, and the
// text a query's signature is taken from.
//
// Records are UTF-8 (a byte that starts no well-formed sequence is kept as
// it is). An index that folds case stores the signature of a record's most
// folded form (NFC, Unicode case folding, accents removed: text/fold.h), so
// that one index serves a search at every strictness: a record that matches
// a query with case or accents kept also holds the query's most folded form
// in its own. An index that does not fold case stores the signature of the
// accents-folded but case-exact form. The engine then folds only a-z onto
// A-Z, as it always does; the verification of a candidate is the command's
// own (text::Pattern), never the engine's byte rules.
#ifndef SIGINDEX_CLI_INDEX_SIGNATURE_FORM_H_
#define SIGINDEX_CLI_INDEX_SIGNATURE_FORM_H_

#include <string>
#include <string_view>

namespace sigindex::cli {

// The form of text whose signature an index of this case folding keeps.
std::string signature_form(std::string_view text, bool fold_case);
// The same into form, replacing what it held (for a caller that forms many
// texts and keeps the buffer).
void signature_form_into(std::string_view text, bool fold_case, std::string &form);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_INDEX_SIGNATURE_FORM_H_
