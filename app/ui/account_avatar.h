#pragma once
// The round picture of an account: its picture file, else its initials on its colour.
#include <QPixmap>
#include <QRectF>
#include <QWidget>
#include <array>

#include "app/mail/account.h"

class QPainter;

namespace velun::ui {

// New accounts take entry (number of stored accounts mod 8); the account settings offer the same.
inline constexpr std::array<quint32, 8> kAccountColors{0xFF00B8E6, 0xFF7C4DFF, 0xFF00C853, 0xFFFF6D00,
                                                       0xFFE91E63, 0xFFFFC400, 0xFF26A69A, 0xFF8D6E63};

// The account's picture scaled to cover a size x size square (device pixels by `dpr`), or a null
// pixmap when it has none that may be shown: the file must be a regular file inside the data
// folder's "avatars" once links are resolved (anything else could block the GUI thread or reach
// outside), and it must decode.
QPixmap accountPicture(const Account &account, qreal size, qreal dpr);

// A disc in `rect` (a square) filled with a gradient from `from` at the top left to `to` at the
// bottom right, with `initials` centred on it in white at weight 800, sized `fontScale` x the
// diameter. Account and sender avatars both draw it.
void paintInitialsDisc(QPainter &painter, const QRectF &rect, const QString &initials, const QColor &from,
                       const QColor &to, qreal fontScale);

// Draws the avatar of `account` into `rect` (a square).
void paintAccountAvatar(QPainter &painter, const QRectF &rect, const Account &account);

class AccountAvatar : public QWidget {
 public:
  AccountAvatar(AccountPtr account, qreal size, QWidget *parent = nullptr);
  void setAccount(AccountPtr account);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *) override;

 private:
  AccountPtr account_;
  qreal size_;
};

}  // namespace velun::ui
