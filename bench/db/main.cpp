// The records live in the C++ namespace `main`, which may not share a
// translation unit with ::main; the benchmark itself is in Bench.cpp.
namespace benchdb {
int Run(int argc, char** argv);
}

int main(int argc, char** argv) {
    return benchdb::Run(argc, argv);
}
