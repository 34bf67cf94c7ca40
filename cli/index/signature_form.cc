#include "cli/index/signature_form.h"

#include "text/fold.h"
#include "text/options.h"

namespace sigindex::cli {

std::string signature_form(std::string_view text, bool fold_case) {
  return fold_case ? sigindex::text::signature_text(text)
                   : sigindex::text::fold(text, sigindex::text::kAccentsFolded);
}

}  // namespace sigindex::cli
