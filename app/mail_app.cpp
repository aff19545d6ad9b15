#include "app/mail_app.h"

#include "app/settings.h"

#include <QPainter>

namespace velun {

MailApp::MailApp(std::optional<QString> mailto, QWidget *parent) : QWidget(parent), mailto_(std::move(mailto)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  // Theme changes repaint.
  connect(&Settings::instance(), &Settings::changed, this, qOverload<>(&QWidget::update));
}

QColor MailApp::pageColor() const { return ThemeColors::forDark(Settings::instance().dark()).page; }

void MailApp::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.fillRect(rect(), pageColor());
}

}  // namespace velun
