// The terminal's conventions for a program that describes itself: --help,
// --version, -- to end the options, and a clear refusal of an argument
// nobody takes.
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "components_private.h"

namespace vcl {

namespace {

// What the toolkit (Qt 6's QApplication and its X11 platform) takes from
// the command line, as its documentation lists it. Each is also taken with
// two dashes; those with a value take the next argument as it stands,
// whatever it looks like.
struct ToolkitOption {
    std::string_view Name;
    bool TakesValue;
};
constexpr ToolkitOption kToolkitOptions[] = {
    {"platform", true},
    {"platformpluginpath", true},
    {"platformtheme", true},
    {"plugin", true},
    {"qwindowgeometry", true},
    {"qwindowicon", true},
    {"qwindowtitle", true},
    {"session", true},
    {"style", true},
    {"stylesheet", true},
    {"display", true},
    {"geometry", true},
    {"title", true},
    {"icon", true},
    {"name", true},
    {"reverse", false},
    {"widgetcount", false},
    {"testability", false},
    {"nograb", false},
    {"dograb", false},
};
// Taken only as -option=value.
constexpr std::string_view kToolkitValueOptions[] = {"style", "stylesheet", "qmljsdebugger"};

QByteArray Resource(const char* name) {
    QFile file(QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// Prints what was asked for and ends the process: 0, or 1 when it could not
// be written (a closed or full output).
[[noreturn]] void Answer(const std::string& program, const QByteArray& text) {
    if (std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout) !=
            static_cast<std::size_t>(text.size()) ||
        std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program.c_str(),
                     std::strerror(errno));
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    std::_Exit(EXIT_SUCCESS);
}

// One line on stderr naming the argument, and exit code 2 (wrong usage):
// no window is opened.
[[noreturn]] void Refuse(const std::string& program, const std::string& what) {
    std::fprintf(stderr, "%s: %s; '%s --help' lists the options\n", program.c_str(), what.c_str(),
                 program.c_str());
    std::fflush(stderr);
    std::_Exit(2);
}

std::string Quoted(std::string_view argument) {
    return "'" + std::string(argument) + "'";
}

// An option's name without its leading dashes (one or two).
std::string_view OptionName(std::string_view argument) {
    return argument.substr(argument.size() > 1 && argument[1] == '-' ? 2 : 1);
}

}  // namespace

std::string ProgramNameOf(int argc, char** argv) {
    const char* name = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "";
    if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
    return name;
}

std::optional<std::string> ToolkitOptionValue(int argc, char** argv, std::string_view option) {
    std::optional<std::string> named;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view argument = argv[i] != nullptr ? argv[i] : "";
        if (argument == "--") break;
        if (argument.starts_with('-') && OptionName(argument) == option && argv[i + 1] != nullptr) {
            named = argv[++i];
        }
    }
    return named;
}

bool DescribesItself() {
    return QFile::exists(QStringLiteral(":/VERSION")) && QFile::exists(QStringLiteral(":/HELP"));
}

void FollowCommandLine(int& argc, char** argv) {
    const std::string program = ProgramNameOf(argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i] != nullptr ? argv[i] : "";
        if (argument == "--") {
            // What follows would be arguments, and the program takes none. A
            // lone "--" at the end (as launchers and scripts pass it) is
            // taken off, so that the toolkit, which does not know it, never
            // sees it.
            if (i + 1 < argc) {
                const std::string_view next = argv[i + 1] != nullptr ? argv[i + 1] : "";
                Refuse(program, "unexpected argument " + Quoted(next) + " after '--'");
            }
            argv[i] = nullptr;
            argc = i;
            return;
        }
        if (argument == "--help") Answer(program, Resource(":/HELP"));
        if (argument == "--version") Answer(program, Resource(":/VERSION"));
        if (argument.size() < 2 || argument[0] != '-') {
            Refuse(program, "unexpected argument " + Quoted(argument));
        }
        const std::string_view name = OptionName(argument);
        bool known = false;
        for (const ToolkitOption& option : kToolkitOptions) {
            if (name != option.Name) continue;
            known = true;
            if (!option.TakesValue) break;
            if (i + 1 >= argc) Refuse(program, "option " + Quoted(argument) + " needs a value");
            ++i;
            break;
        }
        for (std::string_view option : kToolkitValueOptions) {
            known = known || (name.starts_with(option) && name.size() > option.size() &&
                              name[option.size()] == '=');
        }
        if (!known) Refuse(program, "unknown option " + Quoted(argument));
    }
}

void RefuseLeftArguments(int argc, char** argv) {
    if (argc <= 1) return;
    const std::string_view argument = argv[1] != nullptr ? argv[1] : "";
    Refuse(ProgramNameOf(argc, argv),
           "option " + Quoted(argument) + " is not taken by the window system in use");
}

}  // namespace vcl
