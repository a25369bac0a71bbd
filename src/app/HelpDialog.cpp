/*
 * Holds the help text and the dialog that shows it. helpText returns one translated rich-text
 * page: sections on adding clips, setting up by eye and a table of keys. The constructor puts that
 * page in a word-wrapped label above a Close button. The dialog keeps no state, so it can be
 * closed and shown again.
 */
#include "app/HelpDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace loopstage::app {

QString HelpDialog::helpText() {
    // The page is a single tr string, so any edit to it changes the translation key and needs a
    // new translation. Its markup is HTML, so a literal ">" in a menu path must be written "&gt;".
    return tr(
        "<h3>Adding clips</h3>"
        "<p>Choose movie files with <b>File &gt; Add clips...</b> (Ctrl+O), or drag them from "
        "your file manager onto the table or the stage. Dropped below the last row, on the "
        "strip under the table or on the stage, a file becomes a new musician at the end "
        "(dropped on the stage, it stands where it was let go; added with the dialog, beside "
        "the others in view); dropped on a row, it replaces that musician's clip. Only the "
        "first of several dropped files is taken; the dialog adds every file chosen.</p>"
        "<p>Edit a musician's name, visibility, x, y, z and size in the table; the stage "
        "follows.</p>"
        "<h3>Setting up by eye</h3>"
        "<p>Stopped, the stage shows each clip's first picture. Click a musician on the stage "
        "to select its row; drag it to move it over the ground (up the screen is farther "
        "away), <b>Ctrl</b>+drag or the wheel over it to step it nearer or farther, "
        "<b>Shift</b>+drag to raise or lower it, <b>Esc</b> while dragging to put it back. <b>Edit "
        "&gt; Arrange in a row</b> or <b>in a grid</b> spreads the selected "
        "musicians (or all) across the camera's view. Every move is one step of Undo.</p>"
        "<h3>Keys</h3>"
        "<table cellspacing='6'>"
        "<tr><td><b>Space</b></td><td>play / stop</td></tr>"
        "<tr><td><b>Up</b> / <b>Down</b></td><td>step forward / back</td></tr>"
        "<tr><td><b>Left</b> / <b>Right</b></td><td>turn left / right</td></tr>"
        "<tr><td><b>A</b> / <b>D</b>, <b>Shift+Left</b> / <b>Shift+Right</b></td>"
        "<td>step left / right</td></tr>"
        "<tr><td><b>Home</b></td><td>back to the start view</td></tr>"
        "<tr><td><b>F</b></td><td>frame every visible musician</td></tr>"
        "<tr><td><b>F11</b></td><td>full-screen stage (<b>Esc</b> or <b>F11</b> back)</td></tr>"
        "<tr><td><b>Ctrl+O</b></td><td>add clips</td></tr>"
        "<tr><td><b>Ctrl+H</b></td><td>show / hide the selected musicians</td></tr>"
        "<tr><td><b>Delete</b></td><td>remove the selected musicians</td></tr>"
        "<tr><td><b>Ctrl+Z</b> / <b>Ctrl+Shift+Z</b></td><td>undo / redo</td></tr>"
        "<tr><td><b>Ctrl+N</b>, <b>Ctrl+Shift+O</b></td><td>new show, open a show</td></tr>"
        "<tr><td><b>Ctrl+S</b> / <b>Ctrl+Shift+S</b></td><td>save the show (as...)</td></tr>"
        "<tr><td><b>F1</b></td><td>this help</td></tr>"
        "<tr><td><b>Ctrl+Q</b></td><td>quit</td></tr>"
        "</table>"
        "<p>These keys act wherever the focus is, but in a cell being edited. In the table the "
        "arrows move between cells (the camera keys act on the stage: click it, or press Esc "
        "in the table), typing edits the cell, and Up and Down step an x, y or z being edited. "
        "The slider at the right sets the camera's height; its arrows move it. A click on a "
        "button ends an edit first.</p>");
}

// No Qt::WA_DeleteOnClose is set, so closing hides the dialog. MainWindow::showHelp keeps one
// instance and shows it again.
HelpDialog::HelpDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("loopstage help"));
    setObjectName(QStringLiteral("helpDialog"));
    auto* text = new QLabel(helpText());
    text->setWordWrap(true);
    // Forcing rich text makes the label render the tags, and the entities such as "&gt;", instead
    // of leaving the choice to Qt's guess.
    text->setTextFormat(Qt::RichText);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    // Close gives the rejected signal, which is wired to close(), so the button acts like the
    // window's own close.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addWidget(buttons);
    // The minimum width keeps the wrapped paragraphs and the key table from squeezing into a
    // narrow column.
    setMinimumWidth(420);
}

}  // namespace loopstage::app
