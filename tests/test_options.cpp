// The command-line parser as _get_params applies it: values, defaults, failures and the log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CLI_Display.h"
#include "Log.h"
#include "Parameters.h"
#include "ServerUrl.h"

namespace {

struct Parsed {
    int rc = -1;
    Parameters params;
    std::vector<std::string> argvAfter;  // the vector as the parser left it
    std::string log;
    unsigned int logMask = 0;
};

// Parses argv0 and words with the log going to a temporary file; errors go to stderr.
Parsed sParse(const std::vector<std::string>& words, const char* argv0 = "updater")
{
    std::vector<std::vector<char>> storage;
    if (argv0)
        storage.emplace_back(argv0, argv0 + strlen(argv0) + 1);
    for (const std::string& w : words)
        storage.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    Parsed p;
    FILE* logFile = tmpfile();
    Log::package_bitmask = 0;
    Log::SetOutput(logFile);
    CLI_Display display;
    p.rc = _get_params(display, (int)storage.size(), argv.data(), &p.params);
    p.logMask = Log::package_bitmask;
    Log::SetOutput(nullptr);
    Log::package_bitmask = 0;
    for (size_t i = 0; i < storage.size(); ++i)
        p.argvAfter.push_back(argv[i]);
    rewind(logFile);
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, logFile)) > 0)
        p.log.append(chunk, n);
    fclose(logFile);
    return p;
}

std::string sHex(uint32_t v)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", v);
    return text;
}

uint32_t sCommandBits(const CommandsClass& c)
{
    uint32_t bits = 0;
    for (int i = 0; i < 32; ++i)
        if (c.IsSet(1u << i))
            bits |= 1u << i;
    return bits;
}

// One field of the record as text, so a table row can name what it checks.
std::string sField(const Parsed& p, const std::string& field)
{
    const Parameters& r = p.params;
    if (field == "commands") return sHex(sCommandBits(r.commands));
    if (field == "serialNumber") return sHex(r.serialNumber);
    if (field == "routerSerialNumber") return sHex(r.routerSerialNumber);
    if (field == "transport") return std::to_string(r.transport);
    if (field == "transportGiven") return std::to_string(r.transportGiven);
    if (field == "serialPort") return r.serialPort;
    if (field == "baudRate") return std::to_string(r.baudRate);
    if (field == "birdFile") return r.birdFile;
    if (field == "logMessage") return r.logMessage;
    if (field == "build") return r.build;
    if (field == "echo") return std::to_string(r.echo);
    if (field == "serverUrl") return r.serverUrl;
    if (field == "optionN") return std::to_string(r.optionN);
    if (field == "storeRoot") return r.storeRoot;
    if (field == "appName") return r.appName;
    if (field == "logFile") return r.logFile;
    if (field == "override") return std::to_string(r.override);
    if (field == "debugMask") return sHex(r.debugMask);
    if (field == "debugMaskGiven") return std::to_string(r.debugMaskGiven);
    if (field == "helpRequested") return std::to_string(r.helpRequested);
    if (field == "logMask") return sHex(p.logMask);
    ADD_FAILURE() << "no field " << field;
    return "";
}

struct Row {
    std::vector<std::string> words;
    int rc;
    const char* field;
    std::string expected;
};

std::string sWords(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& w : words)
        text += "[" + w + "]";
    return text;
}

void sCheckRows(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        Parsed p = sParse(row.words);
        EXPECT_EQ(p.rc, row.rc) << sWords(row.words);
        EXPECT_EQ(sField(p, row.field), row.expected) << sWords(row.words) << " " << row.field;
    }
}

}  // namespace

TEST(Options, Defaults)
{
    Parsed p = sParse({});
    EXPECT_EQ(p.rc, 0);
    const std::vector<std::pair<const char*, std::string>> expected = {
        {"commands", "00000000"}, {"serialNumber", "00000000"},
        {"routerSerialNumber", "00000000"}, {"transport", "1"}, {"transportGiven", "0"},
        {"serialPort", ""}, {"baudRate", "115200"}, {"birdFile", ""}, {"logMessage", ""},
        {"build", ""}, {"echo", "0"}, {"serverUrl", UPDATER_DEFAULT_SERVER_URL},
        {"optionN", "0"}, {"storeRoot", ""}, {"appName", "updater"},
        {"logFile", "Updater.log"}, {"override", "0"}, {"debugMask", "00000000"},
        {"debugMaskGiven", "0"}, {"helpRequested", "0"}, {"logMask", "00000000"},
    };
    for (const auto& e : expected)
        EXPECT_EQ(sField(p, e.first), e.second) << e.first;
    EXPECT_EQ(p.params.moduleAddress, 0);
    EXPECT_EQ(p.params.extraBuffer, nullptr);
}

TEST(Options, OptionNamesAndPrefixes)
{
    sCheckRows({
        {{"-OVERRIDE"}, 0, "override", "1"},
        // A name of one hyphen is taken whole: a shortened -OVERRIDE is no option.
        {{"-OV"}, 0, "override", "0"},
        {{"-O"}, 0, "override", "0"},
        {{"-OVERRID"}, 0, "override", "0"},
        {{"-OVERRIDEX"}, 0, "override", "0"},
        {{"-ov"}, 0, "override", "0"},
        {{"--he"}, 0, "commands", "80000000"},
        {{"--h"}, 0, "helpRequested", "1"},
        {{"--help"}, 0, "helpRequested", "1"},
        {{"-h"}, 0, "commands", "80000000"},
        {{"-H"}, 0, "helpRequested", "1"},
        // An argument attached to an option that takes none makes the word unusable.
        {{"--help=x"}, 0, "commands", "00000000"},
        {{"-h=1"}, 0, "helpRequested", "0"},
        {{"-help"}, 0, "commands", "00000000"},
        {{"---help"}, 0, "commands", "00000000"},
        {{"-"}, 0, "commands", "00000000"},
        {{"--"}, 0, "commands", "00000000"},
        {{"-u"}, 0, "serverUrl", UPDATER_DEFAULT_SERVER_URL},
        // No clumping and no argument in the same word.
        {{"-DU"}, 0, "commands", "00000000"},
        {{"-d40F5849A"}, 0, "serialNumber", "00000000"},
        {{"-G", "-I", "-U", "-N", "-C", "-Z", "z"}, 0, "commands", "000000FA"},
        // A command takes no argument: the next word is no serial number (and in a run that
        // updates, no word may be left over).
        {{"-U", "40F5849A"}, 1, "commands", "00000002"},
        {{"-U", "40F5849A"}, 1, "serialNumber", "00000000"},
        {{"-D", "40F5849A"}, 0, "serialNumber", "00000000"},
        {{"-Z", "x"}, 0, "commands", "00000080"},
        {{"-Z"}, 0, "commands", "00000000"},
        {{"-Y"}, 1, "commands", "00000000"},
        {{"-Y", "-D"}, 1, "commands", "00000001"},
        {{"-n"}, 0, "optionN", "1"},
        // -e needs an argument word, though it uses none.
        {{"-e"}, 0, "echo", "0"},
        {{"-e", "yes"}, 0, "echo", "1"},
        {{"-e=yes"}, 0, "echo", "1"},
        {{"-e", "-D"}, 0, "echo", "0"},
        {{"-e", "-D"}, 0, "commands", "00000001"},
    });
}

// A run may name one of -D, -U, -B and -L: the dispatch would run the first and drop the rest.
// -N and -G go with any of them; -I, -C and -Z are only recorded.
TEST(Options, CommandsARunMayCombine)
{
    sCheckRows({
        {{"-D", "-U"}, 1, "commands", "00000003"},
        {{"-U", "-D", "-d", "40F5849A"}, 1, "commands", "00000003"},
        {{"-B", "-L"}, 1, "commands", "00000204"},
        {{"-L", "-U"}, 1, "commands", "00000202"},
        {{"-D", "-B"}, 1, "commands", "00000005"},
        {{"-B", "-L", "-D", "-U"}, 1, "commands", "00000207"},
        // Given twice, a command is still one.
        {{"-U", "-U"}, 0, "commands", "00000002"},
        {{"-G", "-U"}, 0, "commands", "0000000A"},
        {{"-N", "-G", "-D"}, 0, "commands", "00000049"},
        {{"-N", "-L"}, 0, "commands", "00000240"},
        {{"-I", "-C", "-Z", "x", "-B"}, 0, "commands", "000000B4"},
        {{"-G", "-I", "-C", "-N"}, 0, "commands", "00000078"},
        // Help still ends the parse first.
        {{"-D", "-U", "-h"}, 0, "helpRequested", "1"},
    });
}

// In a run that writes (-U) or stores (-G) a word the parser cannot use fails the parse, since
// skipped it would write another image than the one meant; other runs skip it.
TEST(Options, UnusableWordsInRunsThatWrite)
{
    sCheckRows({
        {{"-U", "-d", "40F5849A", "-f", "fw.bird"}, 0, "birdFile", "fw.bird"},
        {{"-U", "-d", "40F5849A", "-F", "fw.bird"}, 1, "birdFile", ""},
        {{"-U", "-d", "40F5849A", "--build=1200"}, 1, "build", ""},
        {{"-U", "-d", "40F5849A", "-b", "-1200"}, 1, "build", ""},
        {{"-U", "-d", "40F5849A", "-b"}, 1, "build", ""},
        {{"-G", "-d", "40F5849A", "-b=1200", "1300"}, 1, "build", "1200"},
        {{"-U", "-O"}, 1, "override", "0"},
        {{"-U", "-OV"}, 1, "override", "0"},
        {{"-U", "-OVER"}, 1, "override", "0"},
        {{"-U", "-OVERRIDE"}, 0, "override", "1"},
        {{"-U", "-OVERRIDE=1"}, 1, "override", "0"},
        {{"-G", "-d", "40F5849A", "stray"}, 1, "serialNumber", "40F5849A"},
        {{"stray", "-G", "-d", "40F5849A"}, 1, "serialNumber", "40F5849A"},
        {{"-d", "40F5849A", "-G", "-e", "yes"}, 0, "echo", "1"},
        {{"-d", "40F5849A", "-G", "-e"}, 1, "echo", "0"},
        {{"-G", "-d"}, 1, "serialNumber", "00000000"},
        {{"-U", "-d", "-f", "fw.bird"}, 1, "serialNumber", "00000000"},
        {{"-U", "-Z"}, 1, "commands", "00000002"},
        {{"-U", "-"}, 1, "commands", "00000002"},
        {{"-U", "--"}, 1, "commands", "00000002"},
        {{"-U", "-h=1"}, 1, "helpRequested", "0"},
        {{"-U", "-DU"}, 1, "commands", "00000002"},
        {{"-U", "-d40F5849A"}, 1, "serialNumber", "00000000"},
        // An empty argument is a missing one: taken, the update would write the latest build,
        // or use the home store in place of the one meant.
        {{"-U", "-d", "40F5849A", "-f", ""}, 1, "birdFile", ""},
        {{"-U", "-d", "40F5849A", "-f="}, 1, "birdFile", ""},
        {{"-G", "-d", "40F5849A", "-f="}, 1, "birdFile", ""},
        {{"-U", "-d", "40F5849A", "-i", ""}, 1, "storeRoot", ""},
        {{"-U", "-d", "40F5849A", "-b="}, 1, "build", ""},
        {{"-G", "-d", "40F5849A", "-u", ""}, 1, "serverUrl", UPDATER_DEFAULT_SERVER_URL},
        {{"-U", "-d", "40F5849A", "-X="}, 1, "debugMaskGiven", "0"},
        {{"-U", "-t", "RECOVER", "-s", ""}, 1, "serialPort", ""},
        // A -U with an argument is no -U: the run names no command.
        {{"-U=1", "-F", "x"}, 0, "commands", "00000000"},
        // Other runs skip what they cannot use.
        {{"-D", "-F", "fw.bird"}, 0, "commands", "00000001"},
        {{"-B", "-d", "40F5849A", "--build=1200", "-b"}, 0, "serialNumber", "40F5849A"},
        {{"-L", "stray", "-O"}, 0, "override", "0"},
        {{"-N", "-s"}, 0, "commands", "00000040"},
        {{"-I", "-d"}, 0, "commands", "00000010"},
        {{"-L", "-d", "40F5849A", "-i", "", "-b="}, 0, "storeRoot", ""},
        {{"-D", "-d=", "-X="}, 0, "debugMaskGiven", "0"},
        // Help ends the parse: after the words before it, with success; before a -U, the run
        // is no update.
        {{"-U", "-F", "x", "-h"}, 0, "helpRequested", "1"},
        {{"-F", "x", "-h", "-U"}, 0, "helpRequested", "1"},
    });
}

// In a run that writes (-U) or stores (-G), an option given twice with different values fails the
// parse: which one was meant cannot be told. Values compare as they are read.
TEST(Options, RepeatedValuesInRunsThatWrite)
{
    sCheckRows({
        {{"-U", "-d", "40000001", "-d", "40000002"}, 1, "commands", "00000002"},
        {{"-G", "-d", "40000002", "-d", "40000001"}, 1, "commands", "00000008"},
        {{"-U", "-d", "0x40000001", "-d", "40000001"}, 0, "serialNumber", "40000001"},
        {{"-U", "-d", "40000001", "-d", "0040000001"}, 0, "serialNumber", "40000001"},
        {{"-U", "-d", "40F5849A", "-d", "40f5849a"}, 0, "serialNumber", "40F5849A"},
        {{"-U", "-d", "1", "-b", "1300", "-b", "1200"}, 1, "commands", "00000002"},
        {{"-U", "-d", "1", "-b", "007", "-b=7"}, 0, "build", "7"},
        {{"-U", "-d", "1", "-f", "missing.bird", "-f", "fw.bird"}, 1, "commands", "00000002"},
        {{"-U", "-d", "1", "-f", "fw.bird", "-f=fw.bird"}, 0, "birdFile", "fw.bird"},
        {{"-U", "-d", "1", "-i", "/a", "-i", "/b"}, 1, "commands", "00000002"},
        {{"-U", "-d", "1", "-i", "/a", "-i", "/a"}, 0, "storeRoot", "/a"},
        {{"-U", "-t", "RECOVER", "-s", "/dev/ttyS0", "-s", "/dev/ttyS1"}, 1, "commands",
         "00000002"},
        {{"-G", "-d", "1", "-u", "http://a/cgi/u", "-u", "http://b/cgi/u"}, 1, "commands",
         "00000008"},
        // A third value is compared with the first.
        {{"-U", "-d", "1", "-s", "a", "-s", "a", "-s", "b"}, 1, "commands", "00000002"},
        // -f beside -b is the rule that the file wins, not a repeat.
        {{"-U", "-d", "1", "-b", "1200", "-f", "fw.bird"}, 0, "birdFile", "fw.bird"},
        // A refused value is not compared: its own line fails the parse.
        {{"-U", "-d", "xyz", "-d", "1"}, 1, "serialNumber", "00000001"},
        // Other runs take the last value.
        {{"-D", "-d", "1", "-d", "2"}, 0, "serialNumber", "00000002"},
        {{"-L", "-d", "1", "-i", "/a", "-i", "/b"}, 0, "storeRoot", "/b"},
        {{"-B", "-d", "1", "-u", "http://a/cgi/u", "-u", "http://b/cgi/u"}, 0, "serverUrl",
         "http://b/cgi/u"},
        // Help ends the parse with success, as after any other failure.
        {{"-U", "-d", "1", "-d", "2", "-h"}, 0, "helpRequested", "1"},
    });
}

TEST(Options, SerialNumbers)
{
    sCheckRows({
        {{"-d=40F5849A"}, 0, "serialNumber", "40F5849A"},
        {{"-d", "40F5849A"}, 0, "serialNumber", "40F5849A"},
        {{"-d", "0x40F5849A"}, 0, "serialNumber", "40F5849A"},
        {{"-d", "0X40f5849a"}, 0, "serialNumber", "40F5849A"},
        // More than 8 significant digits would name another device once cut to 32 bits;
        // leading zeros name none.
        {{"-d", "123456789"}, 1, "serialNumber", "00000000"},
        {{"-d", "140F5849A"}, 1, "serialNumber", "00000000"},
        {{"-d", "0x140F5849A"}, 1, "serialNumber", "00000000"},
        {{"-d", "1234567890ABCDEF"}, 1, "serialNumber", "00000000"},
        {{"-d", "1234567890ABCDEF0123456789"}, 1, "serialNumber", "00000000"},
        {{"-d", "000040F5849A"}, 0, "serialNumber", "40F5849A"},
        {{"-d", "0x0040f5849a"}, 0, "serialNumber", "40F5849A"},
        {{"-d", "FFFFFFFF"}, 0, "serialNumber", "FFFFFFFF"},
        {{"-d", "140F5849A", "-d", "40F5849A"}, 1, "serialNumber", "40F5849A"},
        {{"-d", "1", "-d", "2"}, 0, "serialNumber", "00000002"},
        {{"-d", "0x"}, 1, "serialNumber", "00000000"},
        {{"-d", "12345678Z"}, 1, "serialNumber", "00000000"},
        {{"-d", "0"}, 1, "serialNumber", "00000000"},
        // Empty is no argument: skipped in a run that writes nothing.
        {{"-d="}, 0, "serialNumber", "00000000"},
        {{"-d", ""}, 0, "serialNumber", "00000000"},
        {{"-d", "xyz", "-d", "1"}, 1, "serialNumber", "00000001"},
        {{"-d"}, 0, "serialNumber", "00000000"},
        {{"-d", "-D"}, 0, "serialNumber", "00000000"},
        {{"-d", "-D"}, 0, "commands", "00000001"},
        {{"-d", "-U"}, 1, "serialNumber", "00000000"},
        {{"-d", "-U"}, 1, "commands", "00000002"},
        {{"-r", "0xD272031D"}, 0, "routerSerialNumber", "D272031D"},
        {{"-r=d272031d"}, 0, "routerSerialNumber", "D272031D"},
        {{"-r", "xyz"}, 1, "routerSerialNumber", "00000000"},
        {{"-r", "0x0"}, 1, "routerSerialNumber", "00000000"},
        {{"-r", "1D272031D"}, 1, "routerSerialNumber", "00000000"},
        {{"-r", "00D272031D"}, 0, "routerSerialNumber", "D272031D"},
        // Help ends the parse with success even after a rejected value.
        {{"-d", "xyz", "-h"}, 0, "commands", "80000000"},
    });
}

TEST(Options, TransportBuildBaudAndStrings)
{
    sCheckRows({
        {{"-t", "USB"}, 0, "transport", "1"},
        {{"-t", "USBX"}, 0, "transport", "1"},
        {{"-t", "TCP"}, 0, "transport", "2"},
        {{"-t", "TCPIP"}, 0, "transport", "2"},
        {{"-t", "RECOVER"}, 0, "transport", "255"},
        {{"-t", "RECOVERY"}, 0, "transport", "255"},
        {{"-t", "RECOVE"}, 1, "transport", "0"},
        {{"-t", "usb"}, 1, "transport", "0"},
        {{"-t", "usb"}, 1, "transportGiven", "1"},
        {{"-t", "TCP", "-t", "USB"}, 0, "transport", "1"},
        {{"-b", "99528558"}, 0, "build", "99528558"},
        {{"-b", "007"}, 0, "build", "7"},
        {{"-b", "0"}, 0, "build", "0"},
        {{"-b", "4294967295"}, 0, "build", "4294967295"},
        {{"-b", "000004294967295"}, 0, "build", "4294967295"},
        // Anything else would fetch the latest build, or cut to 32 bits another one.
        {{"-b", "12x"}, 1, "build", ""},
        {{"-b", "abc"}, 1, "build", ""},
        {{"-b", "+12"}, 1, "build", ""},
        {{"-b", " 12"}, 1, "build", ""},
        {{"-b=-1"}, 1, "build", ""},
        {{"-b", "4294967296"}, 1, "build", ""},
        {{"-b", "4294967297"}, 1, "build", ""},
        {{"-b", "4294968496"}, 1, "build", ""},
        {{"-b", "123456789012345678901234"}, 1, "build", ""},
        {{"-b="}, 0, "build", ""},
        {{"-b", "1200", "-b", "x"}, 1, "build", "1200"},
        {{"-o", "9600"}, 0, "baudRate", "9600"},
        {{"-o", "0009600"}, 0, "baudRate", "9600"},
        {{"-o", "4294967295"}, 0, "baudRate", "4294967295"},
        // Decimal digits of 32 bits only: anything else would be a rate of 0 or, cut to 32
        // bits, another rate (2^32 + 9600 is not 9600).
        {{"-o", "fast"}, 1, "baudRate", "115200"},
        {{"-o", "96OO"}, 1, "baudRate", "115200"},
        {{"-o", "+9600"}, 1, "baudRate", "115200"},
        {{"-o="}, 0, "baudRate", "115200"},
        {{"-o", "4294976896"}, 1, "baudRate", "115200"},
        {{"-o", "99999999999999999999999"}, 1, "baudRate", "115200"},
        {{"-o", "9600", "-o", "x"}, 1, "baudRate", "9600"},
        {{"-f", "fw.bird"}, 0, "birdFile", "fw.bird"},
        {{"-i", "/tmp/x"}, 0, "storeRoot", "/tmp/x"},
        {{"-i", "~/store"}, 0, "storeRoot", "~/store"},
        {{"-k", "my.log"}, 0, "logFile", "my.log"},
        {{"-l", "a message"}, 0, "logMessage", "a message"},
        {{"-s", "/dev/ttyUSB0"}, 0, "serialPort", "/dev/ttyUSB0"},
        {{"-u", "http://127.0.0.1:8080/cgi/u"}, 0, "serverUrl", "http://127.0.0.1:8080/cgi/u"},
        // Only the first "=" separates the name from its argument.
        {{"-u=http://h/cgi/u?a=b"}, 0, "serverUrl", "http://h/cgi/u?a=b"},
        // http and https only, the scheme read as libcurl reads it: without one, a host and
        // port is http, a host named "ftp." something ftp.
        {{"-u", "HTTPS://h/cgi/u"}, 0, "serverUrl", "HTTPS://h/cgi/u"},
        {{"-u", "127.0.0.1:8080/cgi/u"}, 0, "serverUrl", "127.0.0.1:8080/cgi/u"},
        {{"-u", "localhost:8080"}, 0, "serverUrl", "localhost:8080"},
        {{"-u", "file:///etc/passwd"}, 1, "serverUrl", "file:///etc/passwd"},
        {{"-u", "file:/etc/passwd"}, 1, "serverUrl", "file:/etc/passwd"},
        {{"-u", "ftp://127.0.0.1/cgi/u"}, 1, "serverUrl", "ftp://127.0.0.1/cgi/u"},
        {{"-u", "ftp.example.com/cgi/u"}, 1, "serverUrl", "ftp.example.com/cgi/u"},
        {{"-u", "scp://h/x"}, 1, "serverUrl", "scp://h/x"},
        {{"-u", "gopher://h/x"}, 1, "serverUrl", "gopher://h/x"},
        {{"-u", "nosuchscheme://h/x"}, 1, "serverUrl", "nosuchscheme://h/x"},
        {{"-s", std::string(5000, 'p')}, 0, "serialPort", std::string(5000, 'p')},
    });
}

TEST(Options, LogMask)
{
    sCheckRows({
        {{"-X", "0x20"}, 0, "logMask", "00000020"},
        {{"-X", "0X20"}, 0, "debugMask", "00000020"},
        {{"-X", "32"}, 0, "logMask", "00000020"},
        {{"-X=32"}, 0, "logMask", "00000020"},
        {{"-X", "32"}, 0, "debugMaskGiven", "1"},
        // Characters behind the number: the line is printed, the mask stays off, the parse
        // fails.
        {{"-X", "0x2g"}, 1, "logMask", "00000000"},
        {{"-X", "0x2g"}, 1, "debugMask", "00000002"},
        {{"-X", "0x2g"}, 1, "debugMaskGiven", "1"},
        {{"-X", "abc"}, 1, "logMask", "00000000"},
        {{"-X", "0x"}, 1, "logMask", "00000000"},
        {{"-X", "1", "-X", "2z"}, 1, "logMask", "00000001"},
        // Decimal digits, or 0x and hexadecimal digits, of 32 bits at most: no sign, no blank,
        // nothing cut to 32 bits.
        {{"-X", "4294967295"}, 0, "logMask", "FFFFFFFF"},
        {{"-X", "0xFFFFFFFF"}, 0, "logMask", "FFFFFFFF"},
        {{"-X", "0x0000000020"}, 0, "logMask", "00000020"},
        {{"-X", "00032"}, 0, "logMask", "00000020"},
        {{"-X=-1"}, 1, "logMask", "00000000"},
        {{"-X=+32"}, 1, "logMask", "00000000"},
        {{"-X= 32"}, 1, "logMask", "00000000"},
        {{"-X", "4294967297"}, 1, "logMask", "00000000"},
        {{"-X", "4294967296"}, 1, "logMask", "00000000"},
        {{"-X", "0x100000001"}, 1, "logMask", "00000000"},
        {{"-X", "99999999999999999999999"}, 1, "logMask", "00000000"},
        // Empty is no argument at all: skipped, no mask given.
        {{"-X="}, 0, "debugMaskGiven", "0"},
        // With help after it, a refused mask still asks for the extended usage.
        {{"-X", "4294967297", "-h"}, 0, "debugMaskGiven", "1"},
        {{"-X", "1", "-X", "0x20"}, 0, "logMask", "00000021"},
        {{"-X", "1", "-X", "0x20"}, 0, "debugMask", "00000020"},
        {{"-X", "1", "-h"}, 0, "debugMaskGiven", "1"},
        {{"-h", "-X", "1"}, 0, "debugMaskGiven", "0"},
        {{"-h", "-X", "1"}, 0, "logMask", "00000000"},
    });
}

TEST(Options, AppNameFromProgramWord)
{
    struct NameRow { const char* argv0; const char* expected; };
    const NameRow rows[] = {
        {"updater", "updater"},
        {"/usr/local/bin/updater", "updater"},
        {"C:\\tools\\up.exe", "up.exe"},
        {"mixed/dir\\up", "up"},
        {"", "Updater"},
        {"dir/", "Updater"},
        {nullptr, "Updater"},
    };
    for (const NameRow& r : rows)
        EXPECT_EQ(sParse({}, r.argv0).params.appName, r.expected)
            << (r.argv0 ? r.argv0 : "(none)");
}

// The parser leaves option words in order and moves passed-over words behind them; an option
// written with "=" is cut at it. The log shows the vector that way, and only with packages
// activated before the line is written.
TEST(Options, LogOfTheCommandLine)
{
    Parsed p = sParse({"a", "-X", "0x10001", "b", "-d", "0x1", "-i=dir", "c"}, "prog");
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(sField(p, "serialNumber"), "00000001");
    EXPECT_EQ(sField(p, "storeRoot"), "dir");
    const std::vector<std::string> order = {"prog", "-X", "0x10001", "-d", "0x1", "-i", "c",
                                            "a", "b"};
    EXPECT_EQ(p.argvAfter, order);
    EXPECT_EQ(p.log,
              "Discarding '0x' serial number prefix\n"
              "\nApplication parameters:[prog]\n"
              "\t[prog]\n\t[-X]\n\t[0x10001]\n\t[-d]\n\t[0x1]\n\t[-i]\n\t[c]\n\t[a]\n\t[b]\n");

    Parsed router = sParse({"-X", "1", "-r", "0Xd272031d"});
    EXPECT_EQ(router.log, "Discarding '0x' router serial number prefix\n");

    // The discard line comes before -X is handled: nothing is written.
    EXPECT_EQ(sParse({"-d", "0x1", "-X", "1"}).log, "");
    // Help stops before the log of the command line.
    EXPECT_EQ(sParse({"-X", "0x10000", "-h"}).log, "");
}
