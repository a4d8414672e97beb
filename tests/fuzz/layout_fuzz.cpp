// The layout reader against any text: a form is built from it, or the
// reader refuses it with an Exception whose message says where and why —
// never a crash, a hang, a sanitizer report, another kind of exception, or
// anything the refused form made left behind.
//
// Built two ways from this one file:
//   - with clang and libFuzzer (LAYOUT_FUZZ_LIBFUZZER; see clang/ and
//     run-fuzzer): the layer's WinMain hands the command line to libFuzzer;
//   - with the project's own compiler, as layout_fuzz_replay: runs every file
//     named on the command line (folders: every file in them) once, so that
//     the seeds and every input that ever broke the reader stay checked in
//     the normal and sanitizer builds; then texts too big for the fuzzer to
//     make: nesting, sets, strings and property lists without end.
#include <dirent.h>
#include <sys/stat.h>

#include <QApplication>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Unit1_published.h"
#include "vcl.h"
#include "win32_layer.h"

namespace fuzz {

// The program's window as the layout sees it: the same class name, fields
// and handlers as Unit1's TForm1, published from the same list, with the
// layout text handed over.
class TForm1 : public TForm {
  public:
    TButton* Button1 = nullptr;
    TButton* Button2 = nullptr;
    TMemo* Memo1 = nullptr;
    TShape* Shape1 = nullptr;
    TBitBtn* BitBtn1 = nullptr;
    void Button1Click(TObject*) {}
    void Button2Click(TObject*) {}
    void FormPaint(TObject*) {}
    void BitBtn1Click(TObject*) {}

  private:
    TPublished<TForm1> Published;

  public:
    TForm1(TComponent* Owner, const AnsiString& Layout)
        : TForm(Owner), Published(this, TForm1PublishedNames<TForm1>(), Layout) {}
};

[[noreturn]] void Broken(const std::string& what) {
    std::fprintf(stderr, "layout reader: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// One input. Anything but an Exception escapes to the fuzzer as a crash.
int ReadOneLayout(const std::uint8_t* data, std::size_t size) {
    const AnsiString text(reinterpret_cast<const char*>(data), size);
    const int owned = Application->ComponentCount;
    try {
        delete new TForm1(Application, text);
    } catch (const Exception& refused) {
        const std::string where = "layout of TForm1, line ";
        if (refused.Message.compare(0, where.size(), where) != 0 ||
            refused.Message.size() <= where.size()) {
            Broken("refused without saying where: '" + refused.Message + "'");
        }
    }
    if (Application->ComponentCount != owned) Broken("a refused form left components behind");
    return 0;
}

void BringUpToolkit() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The toolkit gets a command line of its own: the real one is the fuzzer's.
    static int argc = 1;
    static char name[] = "layout_fuzz";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    Application->Initialize();
}

}  // namespace fuzz

#ifdef LAYOUT_FUZZ_LIBFUZZER

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*callback)(const std::uint8_t* data, std::size_t size));

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    fuzz::BringUpToolkit();
    char** argv = ProcessArgv();
    return LLVMFuzzerRunDriver(&ProcessArgc(), &argv, fuzz::ReadOneLayout);
}

#else

namespace {

void CollectFiles(const std::string& path, std::vector<std::string>& files) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) fuzz::Broken("no such input: " + path);
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) fuzz::Broken("cannot read " + path);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') CollectFiles(path + "/" + entry->d_name, files);
    }
    closedir(dir);
}

std::string Repeat(const std::string& piece, int times) {
    std::string text;
    text.reserve(piece.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// Each a few megabytes at most; a reader that recurses or copies per item
// would crash on them or take minutes.
std::vector<std::string> EndlessShapes() {
    const std::string form = "object Form1: TForm1\n";
    return {
        form + Repeat("object Button1: TButton\n", 100000) + Repeat("end\n", 100001),
        form + "Font.Style = [" + Repeat("fsBold, ", 200000) + "fsBold]\nend\n",
        form + Repeat("Left = 1\n", 100000) + "end\n",
        form + "Caption = '" + std::string(4 << 20, 'x') + "'\nend\n",
        form + "Caption = " + Repeat("'ab' + ", 100000) + "'c'\nend\n",
        form + Repeat("// a comment\n", 100000) + "end\n",
        form + "Caption = " + Repeat("#65", 100000) + "\nend\n",
    };
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    fuzz::BringUpToolkit();
    std::vector<std::string> files;
    for (int i = 1; i < ProcessArgc(); ++i) CollectFiles(ProcessArgv()[i], files);
    if (files.empty()) fuzz::Broken("no inputs given");
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(in), {}};
        fuzz::ReadOneLayout(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    }
    const std::vector<std::string> shapes = EndlessShapes();
    for (const std::string& text : shapes) {
        fuzz::ReadOneLayout(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    std::printf("layout_fuzz_replay: %zu files and %zu endless shapes read\n", files.size(),
                shapes.size());
    return 0;
}

#endif
