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

// The window icon from "app.ico" beside the executable, every size the file
// holds; fatal ("Can not find app.ico") like loadImage.
QIcon loadIcon(const std::string& filename);

}  // namespace ui
