#include "app/AddClipsDialog.h"

#include <QFileDialog>
#include <QStandardPaths>

#include "platform/FileNames.h"

namespace loopstage::app {

void askForClips(QWidget& parent, std::function<void(const QStringList&)> chosen) {
    // Where clips were last chosen, for this run.
    static QString folder = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    const QString filter =
        QFileDialog::tr("Movie files (%1);;All files (*)")
            .arg(QStringLiteral("*.mp4 *.m4v *.mov *.qt *.mkv *.webm *.avi *.mpg *.mpeg *.m2v *.ts "
                                "*.mts *.m2ts *.flv *.wmv *.asf *.ogv *.3gp *.3g2 *.mxf *.dv *.y4m "
                                "*.nut *.gif"));
    auto* dialog = new QFileDialog(&parent, QFileDialog::tr("Add clips"), folder, filter);
    dialog->setObjectName(QStringLiteral("addClipsDialog"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::filesSelected, dialog,
                     [dialog, chosen = std::move(chosen)](const QStringList& paths) {
                         folder = dialog->directory().absolutePath();
                         // A desktop's own dialog hands back names Qt has decoded, losing any
                         // byte that is not UTF-8: each is found again in its folder.
                         QStringList names;
                         for (const QString& path : paths)
                             names << platform::fileNameFromQtDecoded(path);
                         chosen(names);
                     });
    dialog->open();
}

}  // namespace loopstage::app
