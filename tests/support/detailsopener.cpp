// Qt generic plugin for the demo's screenshot: it opens the details pane of the
// updater window as soon as the window is shown, as a user pressing "Details" would.
//
// Load it with
//   QT_PLUGIN_PATH=<build>/tests/plugins  QT_QPA_GENERIC_PLUGINS=vxdetailsopener
#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QGenericPlugin>
#include <QWidget>

namespace {

class DetailsOpener : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = event->type() == QEvent::Show ? qobject_cast<QWidget *>(watched) : nullptr;
        if (window && window->isWindow() && window->objectName() == QLatin1String("MainWindow")) {
            auto *details = window->findChild<QAbstractButton *>(QStringLiteral("detailsButton"));
            if (details && !details->isChecked())
                details->click();
        }
        return false;
    }
};

} // namespace

class DetailsOpenerPlugin : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "detailsopener.json")

public:
    // The application deletes what this returns when it ends.
    QObject *create(const QString &, const QString &) override
    {
        auto *opener = new DetailsOpener;
        QCoreApplication::instance()->installEventFilter(opener);
        return opener;
    }
};

#include "detailsopener.moc"
