// The engine's texts are UTF-8; the widgets take QString.
#pragma once

#include <QString>
#include <string>

namespace brenvo {

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace brenvo
