/*
 * Shows short-lived status-bar messages: single notices, several notices joined into one message,
 * and one notice per clip whose movie reports that it gave up.
 */
#include "app/Notices.h"

#include <QFileInfo>
#include <QStatusBar>
#include <algorithm>

#include "media/Movie.h"
#include "musician/Musician.h"
#include "orchestra/MusicianTableModel.h"
#include "orchestra/Orchestra.h"

namespace loopstage::app {

void Notices::tell(const QString& text) { bar_.showMessage(text, kMessageMs); }

void Notices::tellTogether(const QStringList& texts) {
    if (texts.isEmpty()) return;
    // The texts are joined with a middle dot. Time on screen grows with their count but stops at
    // three messages' worth, so five texts stay up 18 seconds.
    bar_.showMessage(texts.join(QStringLiteral(" · ")),
                     kMessageMs * static_cast<int>(std::min<qsizetype>(texts.size(), 3)));
}

void Notices::tellClipsThatGaveUp(const orchestra::Orchestra& orchestra) {
    const orchestra::MusicianList* list = orchestra.musicianList();
    if (!list) return;
    for (const musician::Musician* m : list->musicians()) {
        // Only musicians that have a channel movie are asked for a gave-up notice.
        if (m->channelMovie() && m->channelMovie()->takeGaveUpNotice())
            tell(QFileInfo(m->videoFilename()).fileName() + QStringLiteral(": ") +
                 orchestra::gaveUpText(*m));
    }
}

}  // namespace loopstage::app
