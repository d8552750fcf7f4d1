/*
 * Runs install-command stages against real shell scripts written into a fresh temporary directory
 * for each test. Every script logs its name and arguments to one record file before running its
 * body, so record() shows which commands ran, in what order and with which arguments. Each test
 * builds InstallCommand values, runs them through a list stage or a single task, polls until the
 * task leaves TASK_RUNNING, and then checks its state, message signals, record and reboot
 * requests. The last test holds the global thread pool so the stage, its list and the
 * configuration are destroyed before the command runs.
 */
#include "heldpool.h"
#include "pipeline/prepostinstallfunc.h"
#include "pipeline/prepostinstalllisttaskspecification.h"
#include "pipeline/prepostinstalltaskspecification.h"
#include "shell/configuration.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Install commands are small shell scripts in the temporary directory that note
// their arguments and end as the row says.
class TestInstallCommands : public QObject
{
    Q_OBJECT
private slots:
    // Runs before each test, so every one starts with an empty directory and a new Configuration
    // even after workerOutlivesItsTask resets m_config.
    void init();

    void runsCommandsInOrder_data();
    void runsCommandsInOrder();
    void rebootRequestReachesTheWindow();
    void workerOutlivesItsTask();

private:
    // A script that appends "name: args" to the run's record, then runs body.
    void addScript(const QString &name, const QString &body) const;
    QString record() const;

    std::unique_ptr<QTemporaryDir> m_temp;
    std::unique_ptr<Configuration> m_config;
};

void TestInstallCommands::init()
{
    m_temp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_temp->isValid());
    m_config = std::make_unique<Configuration>();
    QVERIFY(m_config->initalizeStart(m_temp->path(), m_temp->path()));
}

void TestInstallCommands::addScript(const QString &name, const QString &body) const
{
    QFile f(m_temp->filePath(name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // $* joins the arguments with single spaces, so a script x run with --a --b logs "x: --a --b";
    // the record's absolute path lets each script find it from whatever directory it starts in.
    f.write(QString("#!/bin/sh\necho \"%1: $*\" >> '%2'\n%3\n")
                .arg(name, m_temp->filePath("record"), body)
                .toUtf8());
    f.close();
    QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

QString TestInstallCommands::record() const
{
    QFile f(m_temp->filePath("record"));
    // Empty when no script ran and the file was never created; trimming drops the final newline so
    // a single run compares as "x:".
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

void TestInstallCommands::runsCommandsInOrder_data()
{
    QTest::addColumn<QStringList>("scripts");  // "name=shell body"; a name without a script is missing
    QTest::addColumn<QStringList>("commands"); // "name arg arg"
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("record");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("no commands") << QStringList() << QStringList() << QStringList() << QString() << true;
    QTest::newRow("arguments get dashes")
        << QStringList{"x=exit 0"} << QStringList{"x a b"}
        << QStringList{"Starting install condition", "Starting x", "x completed sucessfully"} << "x: --a --b"
        << true;
    QTest::newRow("exit 1 says so") << QStringList{"x=exit 1"} << QStringList{"x"}
                                    << QStringList{"Starting install condition", "Starting x",
                                                   "Failed to complete x, exit code: 1"}
                                    << "x:" << false;
    // Only exit code 1 gets a failure message; code 3 and a crash still fail the stage but leave
    // "Starting x" as the last message.
    QTest::newRow("other exit code fails quietly")
        << QStringList{"x=exit 3"} << QStringList{"x"}
        << QStringList{"Starting install condition", "Starting x"} << "x:" << false;
    QTest::newRow("crash fails quietly")
        << QStringList{"x=kill -SEGV $$"} << QStringList{"x"}
        << QStringList{"Starting install condition", "Starting x"} << "x:" << false;
    QTest::newRow("reboot required") << QStringList{"x=exit 1010"} << QStringList{"x"}
                                     << QStringList{"Starting install condition", "Starting x",
                                                    "x completed sucessfully, reboot required"}
                                     << "x:" << true;
    // y is never started once x fails, so it neither logs to the record nor gets a Starting
    // message.
    QTest::newRow("the first failure stops the rest")
        << QStringList{"x=exit 3", "y=exit 0"} << QStringList{"x", "y"}
        << QStringList{"Starting install condition", "Starting x"} << "x:" << false;
    // y sleeps a second before exiting, so if the commands ran together x would log first; the
    // record "y: --1" then "x: --2" shows each command waits for the one before it.
    QTest::newRow("all run in order")
        << QStringList{"x=exit 0", "y=sleep 1"} << QStringList{"y 1", "x 2"}
        << QStringList{"Starting install condition", "Starting y", "y completed sucessfully", "Starting x",
                       "x completed sucessfully"}
        << "y: --1\nx: --2" << true;
    QTest::newRow("missing program") << QStringList() << QStringList{"absent"}
                                     << QStringList{"Starting install condition", "Starting absent",
                                                    "Failed to start absent: %E"}
                                     << QString() << false;
}

void TestInstallCommands::runsCommandsInOrder()
{
    QFETCH(QStringList, scripts);
    QFETCH(QStringList, commands);
    QFETCH(QStringList, messages);
    QFETCH(QString, record);
    QFETCH(bool, succeeds);

    for (const QString &script : scripts)
        addScript(script.section('=', 0, 0), script.section('=', 1));
    QList<InstallCommand> list;
    for (const QString &command : commands) {
        const QStringList words = command.split(' ');
        // The first word is the program and the rest are its arguments, which the rows expect to
        // gain a leading --.
        list << InstallCommand{words[0], words.mid(1)};
    }

    PrePostInstallListTaskSpecification stage(&list, m_config.get(), nullptr, 0.1);
    QStringList seen;
    connect(&stage, &TaskSpecification::message, [&seen](const QString &m) { seen << m; });
    stage.execute();
    QTRY_VERIFY_WITH_TIMEOUT(stage.state() != TaskSpecification::TASK_RUNNING, 30000);

    QCOMPARE(stage.state(), succeeds ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);
    // The error text of a failed start is the process's own.
    if (messages.value(2).contains("%E")) {
        // For the missing-program row, seen[2] must keep the template's text before %E and add an
        // error longer than the two characters of %E; it is then set to the template so the full
        // comparison below can pass. value(2) is empty for rows with fewer messages, so they skip
        // this.
        QVERIFY(seen.value(2).startsWith(messages[2].left(messages[2].indexOf("%E"))));
        QVERIFY(seen.value(2).size() > messages[2].size());
        seen[2] = messages[2];
    }
    QCOMPARE(seen, messages);
    QCOMPARE(this->record(), record);
}

void TestInstallCommands::rebootRequestReachesTheWindow()
{
    addScript("x", "exit 1010");
    addScript("y", "exit 0");
    const InstallCommand reboot{"x", {}};
    const InstallCommand plain{"y", {}};
    for (const InstallCommand *command : {&reboot, &plain}) {
        // From the worker on the pool thread through the task on this one.
        PrePostInstallTaskSpecification task(command, m_config.get(), nullptr, 1.0);
        QSignalSpy requests(&task, &TaskSpecification::rebootRequested);
        task.execute();
        QTRY_VERIFY(task.state() != TaskSpecification::TASK_RUNNING);
        QCOMPARE(task.state(), TaskSpecification::TASK_FINISHED);
        // QTRY_COMPARE waits for a request that arrives after the state change; for the plain
        // command the count of 0 holds at once.
        QTRY_COMPARE(requests.count(), command == &reboot ? 1 : 0);
    }
}

// The window may close, deleting the session's tasks, lists and configuration,
// while a command waits for its thread; it runs with its own copies.
void TestInstallCommands::workerOutlivesItsTask()
{
    addScript("x", "exit 0");
    HeldGlobalPool pool;
    {
        // The list is destroyed at the end of the block, after the stage declared below it, so
        // none of the stage's inputs survive to the release.
        auto list = std::make_unique<QList<InstallCommand>>(QList<InstallCommand>{{"x", {"a"}}});
        PrePostInstallListTaskSpecification stage(list.get(), m_config.get(), nullptr, 0.1);
        stage.execute();
        // The stage starts its first command from the event loop.
        QCoreApplication::processEvents();
        m_config.reset();
    }
    // Only now can the held command run; stage, list and configuration are gone, so a record of
    // "x: --a" shows it ran on its own copies of the command and its arguments.
    pool.release();
    QCoreApplication::processEvents();

    QCOMPARE(record(), QString("x: --a"));
}

QTEST_GUILESS_MAIN(TestInstallCommands)
#include "testinstallcommands.moc"
