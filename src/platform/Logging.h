#pragma once

#include <QString>

namespace loopstage::platform {

// Stamps every log line with time, program name and process id, as a system log would, and
// writes control characters in it as \xNN, so that no line can forge another.
void installLogFormat();

// The text with its control characters (C0, DEL, C1, the Unicode line separators) as \xNN.
QString printableLogText(const QString& text);

}  // namespace loopstage::platform
