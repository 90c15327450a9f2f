// quillmarsh-agent-gui: the desktop window and tray, started by
// `quillmarsh-agent --gui`.
#include "app.h"

int main(int argc, char** argv) {
    return quillmarsh::desktop::run_desktop(argc, argv);
}
