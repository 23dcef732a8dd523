#include "platform/secure_files.h"
#include "shell/application.h"

int main(int argc, char** argv) {
    // Before anything is created: the data folders hold secrets, and so do the cores' own files.
    restrictNewFilesToOwner();
    return runApplication(argc, argv);
}
