// The embedded page: the page build's output (index.html and its assets),
// compiled into the program by the build (cmake/EmbedPage.cmake).
#pragma once

#include <span>

#include "shell/shell.h"

namespace tw::shell {

// Every file of the page, paths relative to the origin root, each with its
// content type.
std::span<const File> EmbeddedPage();

}  // namespace tw::shell
