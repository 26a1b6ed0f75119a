// The application object: prepares the toolkit, runs the main window modally
// and ends the program when it closes.
#pragma once

class CValdrinApp {
public:
    // Needs a QApplication. Returns the process exit code.
    int InitInstance();
};
