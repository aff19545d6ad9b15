#pragma once
// The root view. For now: the empty window in the theme's page colour, holding the mailto:
// argument the start-up chose.
#include <QString>
#include <QWidget>
#include <optional>

namespace velun {

class MailApp : public QWidget {
  Q_OBJECT

 public:
  explicit MailApp(std::optional<QString> mailto, QWidget *parent = nullptr);

  const std::optional<QString> &mailto() const { return mailto_; }
  QColor pageColor() const;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  std::optional<QString> mailto_;
};

}  // namespace velun
