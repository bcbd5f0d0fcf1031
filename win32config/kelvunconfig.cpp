// kelvunconfig: edits the settings that the registered configuration
// description files describe, in a terminal. A text that nothing handled
// ends the program with the "Error!" box, the text on standard error and
// exit code 1.
#include <cstdio>

#include "agentwire/sockets.h"
#include "common/errors.h"
#include "win32config/config_program.h"
#include "win32config/service_control.h"
#include "win32config/terminal_ui.h"

int main() {
    kvconfig::TerminalUi ui;
    if (agent::error_text e = agent::socket_init()) {
        ui.messageBox("Error initializing socket subsystem: " + *e, "Error!",
                      kvconfig::Icon::exclamation);
        ui.end();
        return 1;
    }
    try {
        kvconfig::SystemdControl service;
        kvconfig::ConfigProgram program(ui, service);
        program.load();
        ui.run(program);
    } catch (const error::Exception& e) {
        const std::string text = e.text();
        ui.messageBox(text, "Error!", kvconfig::Icon::exclamation);
        ui.end();
        std::fprintf(stderr, "%s\n", text.c_str());
        return 1;
    }
    ui.end();
    return 0;
}
