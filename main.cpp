// Entry point. The records live in the C++ namespace `main` (their schema
// package), which may not share a translation unit with ::main, so everything
// beyond this call is in app.cpp.
namespace app {
int Run(int argc, char** argv);
}

int main(int argc, char** argv) {
    return app::Run(argc, argv);
}
