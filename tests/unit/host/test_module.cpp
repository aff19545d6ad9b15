// A stand-in app module: reports what the engine handed it and sets a plain root view.
//   --no-root            sets no root view (the window must stay hidden)
//   --close-when-shown   closes the top-level window once it is visible, after printing
//                        "WEBENGINE loaded" or "WEBENGINE absent" (is the web engine's library in)
//   --fail-start         reports a failed start-up instead of setting a root view
//   --load-page          loads a page in the web view plug-in, prints "PAGE ok" (or "PAGE failed")
//                        and closes the window
// Prints "ARGS <json array>" and "PLUGINS <json array>" on standard output.
#include "platform/engine/engine_api.h"
#include "platform/plugins/plugin_api.h"
#include "platform/plugins/web_view.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QWidget>
#include <cstdio>

extern "C" __attribute__((visibility("default"))) VelunAppEntry velun_app_entry;

extern "C" void velun_app_entry(int argc, const char *const *argv, platform::plugins::PluginRegistrar *registrar,
                                platform::engine::ViewHost *view) {
  QStringList args;
  for (int i = 0; i < argc; ++i) args << QString::fromUtf8(argv[i]);
  const QStringList plugins = registrar ? registrar->pluginNames() : QStringList();
  std::printf("ARGS %s\n", QJsonDocument(QJsonArray::fromStringList(args)).toJson(QJsonDocument::Compact).constData());
  std::printf("PLUGINS %s\n",
              QJsonDocument(QJsonArray::fromStringList(plugins)).toJson(QJsonDocument::Compact).constData());
  std::fflush(stdout);

  if (registrar && registrar->view()) registrar->view()->setProperty("velunEntryRan", true);
  if (args.contains(QStringLiteral("--fail-start"))) {
    view->startFailed();
  } else if (!args.contains(QStringLiteral("--no-root"))) {
    auto *root = new QWidget;
    root->setObjectName(QStringLiteral("testRoot"));
    root->setProperty("velunArguments", args);
    root->setProperty("velunPlugins", plugins);
    view->setRootView(root);
    auto *factory = platform::plugins::findPlugin<platform::plugins::WebViewFactory>(registrar);
    if (args.contains(QStringLiteral("--load-page")) && factory) {
      platform::plugins::WebView *web = factory->createWebView(root);
      web->setLoadHandler([root](bool ok) {
        std::printf("PAGE %s\n", ok ? "ok" : "failed");
        std::fflush(stdout);
        root->window()->close();
      });
      web->loadHtml(QStringLiteral("<!doctype html><p>page</p>"), false);
    }
  }
  if (args.contains(QStringLiteral("--close-when-shown")) && registrar) {
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, registrar] {
      QWidget *v = registrar->view();
      if (v && v->window() && v->window()->isVisible()) {
        QFile maps(QStringLiteral("/proc/self/maps"));
        const bool web = maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
        std::printf("WEBENGINE %s\n", web ? "loaded" : "absent");
        std::fflush(stdout);
        poll->stop();
        poll->deleteLater();
        v->window()->close();
      }
    });
    poll->start(10);
  }
}
