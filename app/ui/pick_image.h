#pragma once
// The one-file dialog for pictures: the editor's image button, the account picture and the
// signature's logo.
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

namespace platform::plugins {
class FileDialogs;
}

namespace velun::ui {

// The file dialogs pickImage uses; the start-up hands it the host's.
void setImageDialogs(platform::plugins::FileDialogs *dialogs);

// The chosen picture's path, or none when the user cancels (or no dialog service exists).
QCoro::Task<std::optional<QString>> pickImage();

}  // namespace velun::ui
