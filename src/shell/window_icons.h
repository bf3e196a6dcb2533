// The program's icon in six sizes (16, 24, 32, 48, 64 and 256 pixels, PNG),
// compiled into the shell from packaging/icons, so the window shows it
// without anything installed.
#pragma once

#include <span>

#include "shell/shell.h"

namespace tw::shell {

std::span<const File> WindowIcons();

}  // namespace tw::shell
