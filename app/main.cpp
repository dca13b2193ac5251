#include <QApplication>
#include <QMessageBox>
#include <csignal>
#include <iostream>

#include "app/cli.h"
#include "app/environment.h"
#include "app/mainunit.h"
#include "app/qt/mainwindow.h"

int main(int argc, char** argv) {
    // A reader that went away (a closed pipe on standard error) must not end a run half-way.
    std::signal(SIGPIPE, SIG_IGN);
    using namespace tidoran::app;
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string problem;
    const std::optional<CommandLine> cmd = ParseCommandLine(args, &problem);
    if (!cmd) {
        std::cerr << BadArgumentsText(problem);
        return 2;
    }
    if (cmd->command != Command::Window) return RunCommand(*cmd, std::cout, std::cerr);

    QApplication app(argc, argv);
    SetUpApplication(app);
    std::optional<FormEnvironment> environment;
    try {
        environment = FormEnvironment::FromProcess();
    } catch (const EWorkFolderRefused& e) {
        // Without a work folder no run can be made: said once, and the program ends.
        QMessageBox::critical(nullptr, QString::fromUtf8(kApplicationTitle), QString::fromUtf8(e.what()));
        return 1;
    }
    TMainWindow window(nullptr, nullptr, environment);
    window.form().FormCreate();
    window.show();
    return QApplication::exec();
}
