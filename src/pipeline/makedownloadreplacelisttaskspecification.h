#pragma once

#include "tasks/asynctaskspecification.h"
#include "tasks/updatelists.h"

#include <memory>

class Configuration;

// Compiles the run's lists from the product ini on the thread pool. The lists
// are handed to the main task only when the whole compilation succeeded; an
// ini that failed is removed from the temporary directory.
class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    MakeDownloadReplaceListTaskSpecification(Configuration *config, UpdateLists *lists, QObject *parent,
                                             qreal weight);

protected:
    ASyncFunc *createFunc() override;
    void runDone(bool res) override;

private:
    void dropProductIni();

    Configuration *const m_config;
    UpdateLists *const m_lists;
    // Filled by the current run's worker; read only once it has returned.
    std::shared_ptr<UpdateLists> m_results;
};
