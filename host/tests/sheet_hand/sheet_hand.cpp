// A hand for the tests of rdihost as a host of the configuration sheet: a Qt plug-in that Qt
// loads into the program that makes the sheet's application (QT_QPA_GENERIC_PLUGINS naming
// "polyprobesheethand", QT_PLUGIN_PATH its folder), and that works the sheet as a person would,
// with the mouse and the keyboard. SHEET_HAND_SCRIPT holds its steps, separated by ';':
//   report              writes what the sheet shows to the file SHEET_HAND_REPORT (appended):
//                       "tabs: ...", "panel: ...", "intro: ...", "location: ...", "chosen: ...",
//                       "about: ..." (one per component), "boards: ...", "clean code address:
//                       shown|hidden"
//   glance              as report, at once: what a person sees while the sheet still asks its
//                       server (every other step on the sheet waits for the answer first)
//   answer BUTTON       writes the open question ("question: TEXT") to the report and answers
//                       it with the button of that text (Yes, No)
//   message             writes the open message ("message: TEXT") to the report and closes it
//   details             writes the open Driver Details' fields ("details: name|type|version|
//                       required") to the report and closes it
//   tab CAPTION         clicks the tab of that caption
//   click NAME          clicks the button of that object name
//   type NAME TEXT      selects the text of the line edit of that object name and types TEXT
//   select NAME TEXT    clicks the item of that text in the list of that object name
//   choose NAME TEXT    chooses the entry of that text in the drop-down list of that object name
//                       with the arrow keys
//   file PATH           types PATH into the file dialog that is open, and Enter
//   ok, cancel          the sheet's buttons
// The welcome box that comes before the sheet is closed with its OK ("welcome shown" in the report). Each step waits
// (up to 20 s) for what it works on; a step that never finds it is reported as "failed: STEP", and the open dialogs are
// closed.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QGenericPlugin>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

namespace {

QDialog* Sheet() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == QLatin1String("configSheet")) return static_cast<QDialog*>(w);
    return nullptr;
}

class Hand : public QObject {
public:
    Hand() {
        for (const QString& step : qEnvironmentVariable("SHEET_HAND_SCRIPT").split(';', Qt::SkipEmptyParts))
            steps_ << step.trimmed();
        report_ = qEnvironmentVariable("SHEET_HAND_REPORT");
        timer_.setInterval(50);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { Next(); });
        timer_.start();
        since_.start();
    }

private:
    void Write(const QString& line) {
        QFile file(report_);
        if (file.open(QIODevice::Append)) file.write((line + "\n").toUtf8());
    }

    void Report(QDialog* sheet) {
        QStringList tabs;
        auto* tabWidget = sheet->findChild<QTabWidget*>();
        for (int i = 0; tabWidget != nullptr && i < tabWidget->count(); ++i) tabs << tabWidget->tabText(i);
        Write("tabs: " + tabs.join('|'));
        auto* panel = sheet->findChild<QListWidget*>("processorPanel");
        QStringList processors;
        for (int i = 0; panel != nullptr && i < panel->count(); ++i) processors << panel->item(i)->text();
        const bool icons = panel != nullptr && panel->viewMode() == QListView::IconMode;
        Write(QStringLiteral("panel: %1 %2 %3")
                  .arg(panel != nullptr && panel->isVisible() ? "shown" : "hidden", icons ? "icons" : "list",
                       processors.join('|')));
        if (auto* intro = sheet->findChild<QLabel*>("intro")) Write("intro: " + intro->text());
        if (auto* location = sheet->findChild<QLabel*>("location")) Write("location: " + location->text());
        if (auto* chosen = sheet->findChild<QLabel*>("chosenDriver")) Write("chosen: " + chosen->text());
        if (auto* about = sheet->findChild<QTreeWidget*>("components"))
            for (int i = 0; i < about->topLevelItemCount(); ++i) {
                QStringList columns;
                for (int c = 0; c < about->columnCount(); ++c) columns << about->topLevelItem(i)->text(c);
                Write("about: " + columns.join('|'));
            }
        if (auto* boards = sheet->findChild<QComboBox*>("board")) {
            QStringList items;
            for (int i = 0; i < boards->count(); ++i) items << boards->itemText(i);
            Write("boards: " + items.join('|'));
        }
        if (auto* trace = sheet->findChild<QComboBox*>("traceDlls")) {
            QStringList items;
            for (int i = 0; i < trace->count(); ++i) items << trace->itemText(i);
            Write(QStringLiteral("trace: %1 (%2)").arg(items.join('|'), trace->currentText()));
        }
        if (auto* address = sheet->findChild<QWidget*>("addressGroup"))
            Write(QStringLiteral("clean code address: %1").arg(address->isHidden() ? "hidden" : "shown"));
    }

    // The Driver Details the Connect tab opened: its fields to the report, then closed.
    bool ReportDetails() {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || dialog->objectName() != QLatin1String("driverDetails")) return false;
        QStringList fields;
        for (const char* label : {"Driver Name", "Type", "Version", "Server Requires"})
            if (auto* field = dialog->findChild<QLineEdit*>(QLatin1String(label))) fields << field->text();
        Write("details: " + fields.join('|'));
        dialog->reject();
        return true;
    }

    // The question or message box that is open: its text to the report, then the button of that
    // text is clicked (a message's only button when none is named).
    bool AnswerBox(const QString& kind, const QString& button) {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return false;
        Write(kind + ": " + box->text().replace('\n', ' '));
        QAbstractButton* chosen = nullptr;
        for (QAbstractButton* b : box->buttons())
            if (button.isEmpty() || b->text().remove('&') == button) chosen = b;
        if (chosen == nullptr) return false;
        QTimer::singleShot(0, chosen, [chosen] { QTest::mouseClick(chosen, Qt::LeftButton); });
        return true;
    }

    // One step: true when done, false to try again at the next tick.
    bool Run(const QString& step) {
        const QString verb = step.section(' ', 0, 0);
        const QString name = step.section(' ', 1, 1);
        const QString rest = step.section(' ', 2);
        if (verb == "answer") return AnswerBox(QStringLiteral("question"), name);
        if (verb == "message") return AnswerBox(QStringLiteral("message"), QString());
        if (verb == "file") {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr) return false;
            auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
            if (edit == nullptr) return false;
            edit->setText(step.section(' ', 1));
            QTest::keyClick(edit, Qt::Key_Return);
            return true;
        }
        if (verb == "details") return ReportDetails();
        QDialog* sheet = Sheet();
        if (sheet == nullptr || QApplication::activeModalWidget() != sheet) return false;
        if (verb == "glance") {
            Report(sheet);
            return true;
        }
        // The sheet's question to its server is answered before the person goes on.
        auto* intro = sheet->findChild<QLabel*>("intro");
        if (intro != nullptr && intro->text().startsWith(QLatin1String("Asking"))) return false;
        if (verb == "report") {
            Report(sheet);
            return true;
        }
        if (verb == "tab") {
            auto* tabs = sheet->findChild<QTabWidget*>();
            const QString caption = step.section(' ', 1);
            for (int i = 0; tabs != nullptr && i < tabs->count(); ++i)
                if (tabs->tabText(i) == caption) {
                    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, Qt::NoModifier,
                                      tabs->tabBar()->tabRect(i).center());
                    return tabs->currentIndex() == i;
                }
            return false;
        }
        if (verb == "click") {
            auto* button = sheet->findChild<QAbstractButton*>(name);
            if (button == nullptr || !button->isVisible() || !button->isEnabled()) return false;
            // A check box is clicked on its box; a button anywhere. A button that opens a dialog
            // runs it within this click: the next steps run meanwhile.
            const QPoint at =
                qobject_cast<QCheckBox*>(button) != nullptr ? QPoint(8, button->height() / 2) : button->rect().center();
            QTimer::singleShot(0, button,
                               [button, at] { QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, at); });
            return true;
        }
        if (verb == "choose") {
            // The list's entry is chosen with the keyboard, a step at a time.
            auto* combo = sheet->findChild<QComboBox*>(name);
            const int wanted = combo != nullptr ? combo->findText(rest) : -1;
            if (wanted < 0 || !combo->isVisible() || !combo->isEnabled()) return false;
            if (combo->currentIndex() == wanted) return true;
            combo->setFocus();
            QTest::keyClick(combo, combo->currentIndex() < wanted ? Qt::Key_Down : Qt::Key_Up);
            return combo->currentIndex() == wanted;
        }
        if (verb == "type") {
            auto* edit = sheet->findChild<QLineEdit*>(name);
            if (edit == nullptr || !edit->isVisible()) return false;
            edit->selectAll();
            QTest::keyClicks(edit, rest);
            return true;
        }
        if (verb == "select") {
            auto* list = sheet->findChild<QListWidget*>(name);
            const auto found = list != nullptr ? list->findItems(rest, Qt::MatchExactly) : QList<QListWidgetItem*>{};
            if (found.isEmpty() || !list->isVisible()) return false;
            QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                              list->visualItemRect(found.front()).center());
            return true;
        }
        if (verb == "ok" || verb == "cancel") {
            auto* box = sheet->findChild<QDialogButtonBox*>();
            if (box == nullptr) return false;
            QAbstractButton* button = box->button(verb == "ok" ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
            QTimer::singleShot(0, button, [button] { QTest::mouseClick(button, Qt::LeftButton); });
            return true;
        }
        Write("unknown step: " + step);
        return true;
    }

    void Next() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && modal->objectName() == QLatin1String("welcome")) {
            Write(QStringLiteral("welcome shown"));
            if (auto* ok = modal->findChild<QPushButton*>()) QTest::mouseClick(ok, Qt::LeftButton);
            return;
        }
        if (steps_.isEmpty()) {
            timer_.stop();
            return;
        }
        if (Run(steps_.front())) {
            steps_.removeFirst();
            since_.restart();
            return;
        }
        if (since_.elapsed() < 20000) return;
        Write("failed: " + steps_.front());
        steps_.clear();
        while (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            dialog->reject();
            if (QApplication::activeModalWidget() == dialog) break;
        }
    }

    QStringList steps_;
    QString report_;
    QTimer timer_;
    QElapsedTimer since_;
};

}  // namespace

class SheetHandPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "sheet_hand.json")
public:
    QObject* create(const QString& key, const QString&) override {
        return key.compare(QLatin1String("polyprobesheethand"), Qt::CaseInsensitive) == 0 ? new Hand : nullptr;
    }
};

#include "sheet_hand.moc"
