// What a person sees of a window, read from its widget tree rather than from its picture: the
// title, the texts on show and whether their controls take input, a window that fits the screen
// and no widget or text cut off. Header-only, for the Qt tests.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QStringList>
#include <QTabBar>
#include <QToolButton>
#include <QWidget>
#include <string>
#include <vector>

namespace testsupport {

// A widget a person can see in `window`: shown, and not inside a page of a stacked or tabbed
// widget that is hidden.
inline bool OnShow(const QWidget* w, const QWidget* window) { return w == window || w->isVisibleTo(window); }

// The text as shown: a mnemonic's '&' is not drawn ("&&" draws one).
inline QString ShownText(QString text) {
    text.replace("&&", QString(QChar(0x1)));
    text.remove('&');
    text.replace(QChar(0x1), '&');
    return text;
}

// The text a button draws: none for a tool button that shows its icon only.
inline QString ButtonText(const QAbstractButton* b) {
    const auto* tool = qobject_cast<const QToolButton*>(b);
    if (tool != nullptr && tool->toolButtonStyle() == Qt::ToolButtonIconOnly && !tool->icon().isNull()) return {};
    return b->text();
}

// Every text `window` shows: labels, buttons, group box titles, tab titles, line edits and the
// current items of combo boxes.
inline QStringList ShownTexts(const QWidget* window) {
    QStringList texts;
    auto add = [&texts](const QString& t) {
        if (!t.isEmpty()) texts << ShownText(t);
    };
    for (const QWidget* w : window->findChildren<QWidget*>()) {
        if (!OnShow(w, window)) continue;
        if (const auto* l = qobject_cast<const QLabel*>(w)) add(l->text());
        if (const auto* b = qobject_cast<const QAbstractButton*>(w)) add(ButtonText(b));
        if (const auto* g = qobject_cast<const QGroupBox*>(w)) add(g->title());
        if (const auto* e = qobject_cast<const QLineEdit*>(w)) add(e->text());
        if (const auto* c = qobject_cast<const QComboBox*>(w)) add(c->currentText());
        if (const auto* t = qobject_cast<const QTabBar*>(w))
            for (int i = 0; i < t->count(); ++i) add(t->tabText(i));
    }
    return texts;
}

// Whether one of the texts on show contains `text`.
inline bool Shows(const QWidget* window, const QString& text) {
    for (const QString& t : ShownTexts(window))
        if (t.contains(text)) return true;
    return false;
}

// The button on show whose text (as shown) is `text`, or null.
inline const QAbstractButton* ShownButton(const QWidget* window, const QString& text) {
    for (const QAbstractButton* b : window->findChildren<QAbstractButton*>())
        if (OnShow(b, window) && ShownText(ButtonText(b)) == text) return b;
    return nullptr;
}

inline std::string Describe(const QWidget* w) {
    std::string d = w->metaObject()->className();
    if (!w->objectName().isEmpty()) d += " '" + w->objectName().toStdString() + "'";
    if (const auto* l = qobject_cast<const QLabel*>(w)) d += " \"" + l->text().toStdString() + "\"";
    if (const auto* b = qobject_cast<const QAbstractButton*>(w)) d += " \"" + b->text().toStdString() + "\"";
    return d;
}

// The widgets on show that a person sees only in part: a widget that reaches past its parent
// (inside a scroll area's viewport the view scrolls to it, so those count as whole), a label or
// button narrower or lower than its text needs.
inline std::vector<std::string> CutOff(const QWidget* window) {
    std::vector<std::string> cut;
    for (const QWidget* w : window->findChildren<QWidget*>()) {
        if (!OnShow(w, window) || w->isWindow()) continue;
        const QWidget* parent = w->parentWidget();
        const auto* area =
            parent != nullptr ? qobject_cast<const QAbstractScrollArea*>(parent->parentWidget()) : nullptr;
        const bool scrolled = area != nullptr && area->viewport() == parent;
        if (parent != nullptr && !scrolled && !parent->rect().contains(w->geometry()))
            cut.push_back(Describe(w) + " reaches past its parent");
        QSize needs;
        if (const auto* l = qobject_cast<const QLabel*>(w); l != nullptr && !l->wordWrap() && !l->text().isEmpty())
            needs = l->minimumSizeHint();
        if (const auto* b = qobject_cast<const QAbstractButton*>(w); b != nullptr && !ButtonText(b).isEmpty())
            needs = QSize(b->fontMetrics().horizontalAdvance(ShownText(ButtonText(b))), b->fontMetrics().height());
        if (needs.isValid() && (w->width() < needs.width() || w->height() < needs.height()))
            cut.push_back(Describe(w) + " is " + std::to_string(w->width()) + "x" + std::to_string(w->height()) +
                          ", its text needs " + std::to_string(needs.width()) + "x" + std::to_string(needs.height()));
    }
    return cut;
}

// The smallest screen the windows are made for; the offscreen platform's screen is smaller.
constexpr QSize kSmallestScreen{1024, 768};

// A window that a screen of `screen` pixels shows whole: the least room it needs and the size it
// opens at both fit.
inline void ExpectFits(const QWidget* window, QSize screen, const std::string& name) {
    const QSize least = window->minimumSizeHint().expandedTo(window->minimumSize());
    const QSize opening = window->sizeHint().expandedTo(least);
    EXPECT_LE(opening.width(), screen.width()) << name << " opens " << opening.width() << " pixels wide";
    EXPECT_LE(opening.height(), screen.height()) << name << " opens " << opening.height() << " pixels high";
}

// A window as a person meets it: it has a title, the least room it needs fits the screen it is
// on (or the smallest screen the windows are made for, where that is larger), so that it can be
// shown whole, and nothing on it is cut off.
inline void ExpectShownWhole(const QWidget* window, const std::string& name) {
    EXPECT_FALSE(window->windowTitle().isEmpty()) << name;
    const QScreen* screen = window->screen();
    ASSERT_NE(screen, nullptr) << name;
    const QSize room = screen->availableGeometry().size().expandedTo(kSmallestScreen);
    const QSize least = window->minimumSizeHint().expandedTo(window->minimumSize());
    EXPECT_LE(least.width(), room.width()) << name;
    EXPECT_LE(least.height(), room.height()) << name;
    for (const std::string& c : CutOff(window)) ADD_FAILURE() << name << ": " << c;
}

}  // namespace testsupport
