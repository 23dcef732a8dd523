#pragma once

class QProcess;

// Asks the system to end `process` (not yet started) when this program dies without stopping it,
// killed or crashed: a core must not hold the tunnel or its ports for a program that is gone. On
// Linux the child gets SIGTERM when this program's main thread ends (PR_SET_PDEATHSIG); on Windows it
// joins a job object that ends its processes when the program's last handle to it closes.
void endWithThisProgram(QProcess& process);
