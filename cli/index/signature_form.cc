/*
 * Folds a text to the form its signature is taken from; the returning variant wraps the one that
 * fills a caller's buffer.
 */
#include "cli/index/signature_form.h"

#include "text/fold.h"
#include "text/options.h"

namespace sigindex::cli {

std::string signature_form(std::string_view text, bool fold_case) {
  std::string form;
  signature_form_into(text, fold_case, form);
  return form;
}

void signature_form_into(std::string_view text, bool fold_case, std::string &form) {
  sigindex::text::fold_into(
      text, fold_case ? sigindex::text::kMostFolded : sigindex::text::kAccentsFolded, form);
}

}  // namespace sigindex::cli
