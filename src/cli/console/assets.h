#pragma once
// The console's page, embedded into the program at build time from the files beside this header.

#include <string_view>

namespace zorv::cli::console::assets {

std::string_view index_html();
std::string_view console_css();
std::string_view console_js();

}  // namespace zorv::cli::console::assets
