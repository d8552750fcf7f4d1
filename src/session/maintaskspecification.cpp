/*
 * Builds and starts the stages of one update run from a fixed table. makeSubtasksAndStart() keeps
 * the rows that match the configured run kind, scales their shares so they sum to 1, adds one
 * subtask per row in table order and starts them. Each stage gets pointers into m_lists, so these
 * lists carry one stage's results to the next. For the same reason reset() drops the stages before
 * it clears the lists.
 */
#include "session/maintaskspecification.h"

#include "pipeline/downloadfilelisttaskspecification.h"
#include "pipeline/filereplacelisttaskspecification.h"
#include "pipeline/inidownloadtaskspecification.h"
#include "pipeline/makedownloadreplacelisttaskspecification.h"
#include "pipeline/prepostinstalllisttaskspecification.h"
#include "pipeline/updateselfunziptaskspecification.h"
#include "shell/configuration.h"
#include "tasks/filedeletelisttaskspecification.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager *networkManager, Configuration *config,
                                             QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_networkManager(networkManager), m_config(config)
{
}

// The stages of a run in the order they run, with their shares of the run's
// progress before scaling (see makeSubtasksAndStart()).
const QVector<MainTaskSpecification::Stage> &MainTaskSpecification::stages()
{
    // Built once on first use and shared by every instance. Row order is run order, so a row must
    // come after any row whose list it reads. The lambdas capture nothing, which lets them convert
    // to the plain function pointer in Stage.
    static const QVector<Stage> table = {
        {RunKind::Any, 0.1,
         [](MainTaskSpecification &main, qreal weight) -> TaskSpecification * {
             auto *stage =
                 new IniDownloadTaskSpecification(main.m_networkManager, main.m_config, &main, weight);
             // An empty key leaves the stage's own key in place.
             if (!main.m_publicKey.isEmpty())
                 stage->setPublicKey(main.m_publicKey);
             return stage;
         }},
        {RunKind::Any, 0.05,
         [](MainTaskSpecification &main, qreal weight) -> TaskSpecification * {
             // Receives the whole list set; the rows below each read one of its lists.
             return new MakeDownloadReplaceListTaskSpecification(main.m_config, &main.m_lists, &main, weight);
         }},
        {RunKind::Any, 0.4,
         [](MainTaskSpecification &main, qreal weight) -> TaskSpecification * {
             return new DownloadFileListTaskSpecification(&main.m_lists.downloadList, main.m_networkManager,
                                                          main.m_config, &main, weight);
         }},
        {RunKind::Any, 0.1,
         [](MainTaskSpecification &main, qreal weight) -> TaskSpecification * {
             return new PrePostInstallListTaskSpecification(&main.m_lists.preInstallList, main.m_config,
                                                            &main, weight);
         }},
        {RunKind::ClientUpdate, 0.4,
         [](MainTaskSpecification &main, qreal weight) -> TaskSpecification * {
             // A client run replaces and then deletes files in the installation; an updater run
             // instead passes the same replace list to the self-unzip stage.
             return new FileReplaceListTaskSpecification(&main.m_lists.replaceList, main.m_config, &main,
                                                         weight);
         }},
        {RunKind::ClientUpdate, 0.05,
         [](MainTaskSpecification &main, qreal weight) -> TaskSpecification * {
             return new FileDeleteListTaskSpecification(&main.m_lists.deleteList, main.m_config->installDir(),
                                                        &main, weight);
         }},
        {RunKind::UpdaterUpdate, 0.4,
         [](MainTaskSpecification &main, qreal weight) -> TaskSpecification * {
             return new UpdateSelfUnzipTaskSpecification(&main.m_lists.replaceList, main.m_config, &main,
                                                         weight);
         }},
        {RunKind::Any, 0.1,
         [](MainTaskSpecification &main, qreal weight) -> TaskSpecification * {
             return new PrePostInstallListTaskSpecification(&main.m_lists.postInstallList, main.m_config,
                                                            &main, weight);
         }},
    };
    return table;
}

void MainTaskSpecification::execute()
{
    // Names the run kind that makeSubtasksAndStart() will pick from the same configuration flag.
    emit message(QStringLiteral("Starting update process for ") +
                 (m_config->isClientUpdate() ? QStringLiteral("client") : QStringLiteral("updater")));
    makeSubtasksAndStart();
}

void MainTaskSpecification::reset()
{
    // The stages hold pointers into m_lists, so they are removed before the lists are cleared.
    clearSubTasks();
    m_lists.clear();
    // The stages are built anew by each execute(), so the composed reset does not apply.
    TaskSpecification::reset();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    const RunKind kind = m_config->isClientUpdate() ? RunKind::ClientUpdate : RunKind::UpdaterUpdate;
    const auto belongs = [kind](const Stage &stage) {
        return stage.kind == RunKind::Any || stage.kind == kind;
    };
    // The shares add up to 1.2 or 1.15; scaled to 1 the bar never passes its end.
    qreal total = 0;
    // The first pass sums the shares of the matching rows. In a client run that is
    // 0.1+0.05+0.4+0.1+0.4+0.05+0.1 = 1.2, so the ini download gets 0.1/1.2 ≈ 0.083 of the
    // progress.
    for (const Stage &stage : stages())
        if (belongs(stage))
            total += stage.weight;
    // The second pass makes each stage with its scaled share, in table order.
    for (const Stage &stage : stages())
        if (belongs(stage))
            addSubTask(stage.make(*this, stage.weight / total));
    setState(TASK_RUNNING);
    startSubTasks();
}
