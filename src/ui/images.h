// SPDX-License-Identifier: MIT
#pragma once

#include <QIcon>
#include <QPixmap>
#include <string>

namespace ui {

// The image `filename` from beside the executable (platform::ResPath only).
// A missing or unreadable file is a fatal diagnostic "Can not find <filename>"
// and the end of the program with exit code 1.
QPixmap loadImage(const std::string& filename);

// A command's icon: the 16-pixel image `filename` (loaded as loadImage does,
// so a missing one is fatal) and, when the file "<name>@2x.png" lies beside
// it, its 32-pixel drawing for screens at twice the density. Without that
// file the 16-pixel image is scaled up.
QIcon loadCommandIcon(const std::string& filename);

// The window icon from "app.ico" beside the executable, every size the file
// holds; fatal ("Can not find app.ico") like loadImage.
QIcon loadIcon(const std::string& filename);

}  // namespace ui
