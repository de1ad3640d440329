#include "Parameters.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <strings.h>
#include <vector>

#include <curl/curl.h>

#include "CLI_Display.h"
#include "Log.h"
#include "SimpleOpt.h"

enum { OPTION_HELP = 0, OPTION_COMMAND = 1, OPTION_PARAMETER = 2 };
enum { ARG_NONE = SO_NONE, ARG_SEPARATE = SO_REQ_SEP };

typedef CSimpleOptTempl<char> CSimpleOpt;

// -Z takes an argument word although nothing uses it; -e takes none, as the usage shows it.
static const CSimpleOpt::SOption g_rgOptions[] = {
    {OPTION_COMMAND, "-B", ARG_NONE},
    {OPTION_COMMAND, "-L", ARG_NONE},
    {OPTION_COMMAND, "-D", ARG_NONE},
    {OPTION_COMMAND, "-G", ARG_NONE},
    {OPTION_COMMAND, "-I", ARG_NONE},
    {OPTION_COMMAND, "-U", ARG_NONE},
    {OPTION_COMMAND, "-OVERRIDE", ARG_NONE},
    {OPTION_COMMAND, "-N", ARG_NONE},
    {OPTION_COMMAND, "-Y", ARG_NONE},
    {OPTION_COMMAND, "-C", ARG_NONE},
    {OPTION_HELP, "-h", ARG_NONE},
    {OPTION_HELP, "-H", ARG_NONE},
    {OPTION_PARAMETER, "-n", ARG_NONE},
    {OPTION_PARAMETER, "-X", ARG_SEPARATE},
    {OPTION_PARAMETER, "-Z", ARG_SEPARATE},
    {OPTION_PARAMETER, "-i", ARG_SEPARATE},
    {OPTION_PARAMETER, "-b", ARG_SEPARATE},
    {OPTION_PARAMETER, "-d", ARG_SEPARATE},
    {OPTION_PARAMETER, "-t", ARG_SEPARATE},
    {OPTION_PARAMETER, "-f", ARG_SEPARATE},
    {OPTION_PARAMETER, "-r", ARG_SEPARATE},
    {OPTION_PARAMETER, "-s", ARG_SEPARATE},
    {OPTION_PARAMETER, "-o", ARG_SEPARATE},
    {OPTION_PARAMETER, "-e", ARG_SEPARATE},
    {OPTION_PARAMETER, "-l", ARG_SEPARATE},
    {OPTION_PARAMETER, "-k", ARG_SEPARATE},
    {OPTION_PARAMETER, "-u", ARG_SEPARATE},
    {OPTION_HELP, "--help", ARG_NONE},
    SO_END_OF_OPTIONS,
};

static int sDigitValue(char c, unsigned base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Only an all-digit text is converted, by strtoul, and its result cut to the low 32 bits: a
// number beyond unsigned long saturates there (all ones), as strtoul reports it.
static uint32_t sGetArg(const char* text, char** end, unsigned base)
{
    if (!end || !text)
        return 0;
    for (const char* p = text; *p; ++p)
        if (sDigitValue(*p, base) < 0)
            return 0;
    errno = 0;
    return (uint32_t)strtoul(text, end, (int)base);
}

uint32_t _get_hex_arg(const char* text, char** end) { return sGetArg(text, end, 16); }
uint32_t _get_int_arg(const char* text, char** end) { return sGetArg(text, end, 10); }

// Digits of an all-digit text after its leading zeros.
static size_t sSignificantDigits(const char* digits)
{
    while (*digits == '0')
        ++digits;
    return strlen(digits);
}

// A serial number given to -d (router false) or -r; 0, after its error line, when it does not
// convert or needs more than 32 bits (cut down, it would name another device).
static uint32_t sSerialArg(const char* argument, bool router, CLI_Display& display)
{
    const char* rest = argument;
    if (rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        if (router)
            Log::log(DEBUG_Updater, "Discarding '0x' router serial number prefix\n");
        else
            Log::log(DEBUG_Updater, "Discarding '0x' serial number prefix\n");
        rest += 2;
    }
    char* end = nullptr;
    uint32_t serial = _get_hex_arg(rest, &end);
    if (sSignificantDigits(rest) > 8)
        serial = 0;
    if (serial == 0) {
        if (router)
            display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                            "Invalid router serial number obtained from argument [%s]", rest);
        else
            display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                            "Invalid serial number obtained from argument [%s]", rest);
    }
    return serial;
}

// Digits of base only (leading zeros allowed) of a number that fits in 32 bits; false for
// anything else, which read up to its first non-digit or cut to 32 bits would be another number.
static bool sNumber32(const char* digits, unsigned base, uint32_t* result)
{
    bool all = *digits != 0;
    for (const char* p = digits; *p; ++p)
        if (sDigitValue(*p, base) < 0)
            all = false;
    // Ten decimal or eight hexadecimal significant digits cannot overflow the conversion; the
    // value then says the rest.
    if (!all || sSignificantDigits(digits) > (base == 16 ? 8u : 10u))
        return false;
    unsigned long long value = strtoull(digits, nullptr, (int)base);
    if (value > UINT32_MAX)
        return false;
    *result = (uint32_t)value;
    return true;
}

static bool sDecimal32(const char* argument, uint32_t* result)
{
    return sNumber32(argument, 10, result);
}

// -b, kept as its decimal text; false after the error line for a value that is none, which would
// otherwise fetch the latest build or another one.
static bool sBuildArg(const char* argument, Parameters* parameters, CLI_Display& display)
{
    uint32_t value = 0;
    if (!sDecimal32(argument, &value)) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid build number obtained from argument [%s]", argument);
        return false;
    }
    parameters->build = std::to_string(value);
    return true;
}

// -o; false after the error line for a value that is none, rather than a rate of 0 or another.
static bool sBaudArg(const char* argument, Parameters* parameters, CLI_Display& display)
{
    if (!sDecimal32(argument, &parameters->baudRate)) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid baud rate obtained from argument [%s]", argument);
        return false;
    }
    return true;
}

// -u: a URL that the server client reaches over http or https. The scheme is read as libcurl
// reads it, guessed for a URL that names none ("host:port/path" is http, "ftp.host" ftp), so
// no other scheme gets past the command line. A URL that does not parse is left to the
// request, which fails with its own reason.
static bool sServerUrlArg(const char* argument, Parameters* parameters, CLI_Display& display)
{
    parameters->serverUrl = argument;
    CURLU* url = curl_url();
    if (!url)
        return true;
    bool allowed = true;
    char* scheme = nullptr;
    if (curl_url_set(url, CURLUPART_URL, argument, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME)
            == CURLUE_OK
        && curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
        allowed = strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0;
    }
    curl_free(scheme);
    curl_url_cleanup(url);
    if (!allowed)
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid server URL obtained from argument [%s]: only http and https "
                        "are allowed",
                        argument);
    return allowed;
}

// -X: decimal digits, or 0x and hexadecimal digits, of 32 bits. false after the error line for
// anything else, whose mask stays off: characters behind the digits (a sign or blank before them
// too, which strtoul would take), or a number that cut to 32 bits would be another mask.
static bool sDebugMaskArg(const char* argument, const char* rowText, Parameters* parameters,
                          CLI_Display& display)
{
    parameters->debugMaskGiven = true;
    bool hex = argument[0] == '0' && (argument[1] == 'x' || argument[1] == 'X') &&
               sDigitValue(argument[2], 16) >= 0;
    unsigned base = hex ? 16 : 10;
    std::string digits = hex ? argument + 2 : argument;
    size_t count = 0;
    while (count < digits.size() && sDigitValue(digits[count], base) >= 0)
        ++count;
    std::string rest = digits.substr(count);
    digits.resize(count);
    uint32_t value = 0;
    bool fits = sNumber32(digits.c_str(), base, &value);
    parameters->debugMask = fits ? value : 0;
    if (!rest.empty()) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid format for \"%s\" parameter, unprocessed characters [%s]", rowText,
                        rest.c_str());
        return false;
    }
    if (!fits) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid log mask obtained from argument [%s]", argument);
        return false;
    }
    Log::ActivatePackage(value);
    return true;
}

static void sTransportArg(const char* argument, Parameters* parameters, bool* failed,
                          CLI_Display& display)
{
    parameters->transportGiven = true;
    if (strncmp(argument, "USB", 3) == 0) {
        parameters->transport = TRANSPORT_USB;
    } else if (strncmp(argument, "TCP", 3) == 0) {
        parameters->transport = TRANSPORT_TCPIP;
    } else if (strncmp(argument, "RECOVER", 7) == 0) {
        parameters->transport = TRANSPORT_RECOVER;
    } else {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, "
                        "RECOVER",
                        argument);
        parameters->transport = TRANSPORT_INVALID;
        *failed = true;
    }
}

static std::string sAppName(int argc, char** argv)
{
    if (argc < 1 || !argv || !argv[0])
        return "Updater";
    const char* name = argv[0];
    for (const char* p = argv[0]; *p; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    // An empty program name (an exec without arguments) would leave the log line nameless.
    return *name ? name : "Updater";
}

static void sSetDefaults(int argc, char** argv, Parameters* parameters)
{
    parameters->serialNumber = 0;
    parameters->routerSerialNumber = 0;
    parameters->transport = TRANSPORT_USB;
    parameters->transportGiven = false;
    parameters->moduleAddress = 0;
    parameters->echo = false;
    parameters->logFile = "Updater.log";
    parameters->birdFile.clear();
    parameters->logMessage.clear();
    parameters->build.clear();
    parameters->serialPort.clear();
    parameters->baudRate = 115200;
    parameters->override = false;
    parameters->serverUrl = UPDATER_DEFAULT_SERVER_URL;
    parameters->optionN = false;
    parameters->appName = sAppName(argc, argv);
    parameters->extraBuffer = nullptr;
    parameters->debugMask = 0;
    parameters->debugMaskGiven = false;
    parameters->helpRequested = false;
}

// A command letter (-B, -C, ...; -O sets the override); false after an error line for a letter
// that is none.
static bool sCommandArg(char letter, const char* text, Parameters* parameters,
                        CLI_Display& display)
{
    switch (letter) {
    case 'B': parameters->commands.Set(CMD_LIST_BUILDS); break;
    case 'C': parameters->commands.Set(CMD_CHECK_BIRDFILE); break;
    case 'D': parameters->commands.Set(CMD_DISCOVER); break;
    case 'G': parameters->commands.Set(CMD_GET_BUILD); break;
    case 'I': parameters->commands.Set(CMD_VIEW_INFO); break;
    case 'L': parameters->commands.Set(CMD_LIST_LOCAL_BUILDS); break;
    case 'N': parameters->commands.Set(CMD_FINGERPRINT); break;
    case 'U': parameters->commands.Set(CMD_UPDATE); break;
    case 'O': parameters->override = true; break;
    default:
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unhandled command: [%s]", text);
        return false;
    }
    return true;
}

// An option with its argument; sets *failed for an argument the option cannot take.
static void sParameterArg(char letter, const char* text, const char* arg,
                          Parameters* parameters, bool* failed, CLI_Display& display)
{
    switch (letter) {
    case 'X':
        if (!sDebugMaskArg(arg, text, parameters, display))
            *failed = true;
        break;
    case 'Z': parameters->commands.Set(CMD_Z); break;
    case 'b':
        if (!sBuildArg(arg, parameters, display))
            *failed = true;
        break;
    case 'd':
        parameters->serialNumber = sSerialArg(arg, false, display);
        if (parameters->serialNumber == 0)
            *failed = true;
        break;
    case 'r':
        parameters->routerSerialNumber = sSerialArg(arg, true, display);
        if (parameters->routerSerialNumber == 0)
            *failed = true;
        break;
    case 'e': parameters->echo = true; break;
    case 'f': parameters->birdFile = arg; break;
    case 'i': parameters->storeRoot = arg; break;
    case 'k': parameters->logFile = arg; break;
    case 'l': parameters->logMessage = arg; break;
    case 's': parameters->serialPort = arg; break;
    case 'u':
        if (!sServerUrlArg(arg, parameters, display))
            *failed = true;
        break;
    case 'n': parameters->optionN = true; break;
    case 'o':
        if (!sBaudArg(arg, parameters, display))
            *failed = true;
        break;
    case 't': sTransportArg(arg, parameters, failed, display); break;
    default: break;
    }
}

// The value an option left in the record, as the tool reads it (-d 0x40F5849A and -d 40f5849a
// are one serial number, -b 007 and -b 7 one build, -t TCP and -t TCPIP one transport), for the
// options a run that writes takes once only; false for the others.
static bool sValueRead(char letter, const Parameters& parameters, std::string* value)
{
    switch (letter) {
    case 'd': *value = std::to_string(parameters.serialNumber); return true;
    case 'r': *value = std::to_string(parameters.routerSerialNumber); return true;
    case 't': *value = std::to_string(parameters.transport); return true;
    case 'b': *value = parameters.build; return true;
    case 'f': *value = parameters.birdFile; return true;
    case 'i': *value = parameters.storeRoot; return true;
    case 's': *value = parameters.serialPort; return true;
    case 'u': *value = parameters.serverUrl; return true;
    default: return false;
    }
}

// The first value of each such option, and the options whose repeat was named.
struct FirstValues {
    std::map<char, std::string> value;
    std::set<char> named;
};

// In a run that writes (-U) or stores (-G), an option given again with another value: the last
// one winning silently could write another device, build or file than the one meant, so the
// parse fails after a line naming the option (once per option).
static void sRepeatedValue(char letter, const char* text, const Parameters& parameters,
                           FirstValues& first, bool* failed, CLI_Display& display)
{
    std::string value;
    if (!sValueRead(letter, parameters, &value))
        return;
    auto found = first.value.find(letter);
    if (found == first.value.end()) {
        first.value[letter] = value;
        return;
    }
    if (found->second == value)
        return;
    *failed = true;
    if (first.named.insert(letter).second)
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Option [%s] is given twice with different values", text);
}

// Whether the parse meets -U or -G before a help option. It walks copies of the words, since
// the parser cuts and moves the words it walks.
static bool sNamesUpdateOrGet(int argc, char** argv)
{
    if (argc < 1 || !argv)
        return false;
    std::vector<std::string> copies;
    for (int i = 0; i < argc; ++i)
        copies.emplace_back(argv[i] ? argv[i] : "");
    std::vector<char*> words;
    for (std::string& copy : copies)
        words.push_back(&copy[0]);
    CSimpleOpt args(argc, words.data(), g_rgOptions, 0);
    while (args.Next()) {
        if (args.LastError() != SO_SUCCESS)
            continue;
        if (args.OptionId() == OPTION_HELP)
            return false;
        char letter = args.OptionText()[1];
        if (args.OptionId() == OPTION_COMMAND && (letter == 'U' || letter == 'G'))
            return true;
    }
    return false;
}

// A word the parser cannot use. In a run that writes (-U) or stores (-G), skipping it could
// write another image than the one meant (a mistyped -f, -b or -OVERRIDE), so it fails the
// parse after its error line; any other run skips it silently.
static void sUnusableWord(const std::string& line, bool writes, bool* failed, CLI_Display& display)
{
    if (!writes)
        return;
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", line.c_str());
    *failed = true;
}

static void sUnusableOption(const CSimpleOpt& args, bool writes, bool* failed, CLI_Display& display)
{
    std::string name = args.OptionWord();
    if (args.LastError() == SO_ARG_MISSING) {
        sUnusableWord("Option [" + name + "] needs an argument", writes, failed, display);
    } else if (args.LastError() == SO_ARG_INVALID) {
        // The parser cut the word at its "=": the line shows it whole.
        sUnusableWord("Unexpected argument [" + name + "=" + args.OptionArg() + "]", writes, failed,
                      display);
    } else {
        sUnusableWord("Unknown option [" + name + "]", writes, failed, display);
    }
}

int _get_params(CLI_Display& display, int argc, char** argv, Parameters* parameters)
{
    sSetDefaults(argc, argv, parameters);
    bool failed = false;
    bool writes = sNamesUpdateOrGet(argc, argv);
    FirstValues first;

    CSimpleOpt args(argc, argv, g_rgOptions, 0);
    for (;;) {
        bool more = args.Next();
        for (int k = 0; k < args.SkippedCount(); ++k) {
            const char* word = args.Skipped(k);
            sUnusableWord(std::string("Unexpected argument [") + (word ? word : "") + "]", writes,
                          &failed, display);
        }
        if (!more)
            break;
        if (args.LastError() != SO_SUCCESS) {
            sUnusableOption(args, writes, &failed, display);
            continue;
        }
        const char* text = args.OptionText();
        char letter = text[1];
        if (args.OptionId() == OPTION_HELP) {
            parameters->commands.Set(CMD_HELP);
            parameters->helpRequested = true;
            return 0;
        }
        if (args.OptionId() == OPTION_COMMAND && !sCommandArg(letter, text, parameters, display))
            failed = true;
        if (args.OptionId() == OPTION_PARAMETER) {
            bool refused = false;
            sParameterArg(letter, text, args.OptionArg(), parameters, &refused, display);
            if (refused)
                failed = true;
            else if (writes)
                sRepeatedValue(letter, text, *parameters, first, &failed, display);
        }
    }

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", parameters->appName.c_str());
    for (int i = 0; i < argc && argv && argv[i]; ++i)
        Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);

    // Checked after a failure too, so that every error line of the command line is printed.
    if (_validate_params(display, parameters) != 0)
        failed = true;
    return failed ? 1 : 0;
}

int _validate_params(CLI_Display& display, Parameters* parameters)
{
    // The dispatch would run only the first of them and silently drop the others.
    static const uint32_t kExclusive[] = {CMD_DISCOVER, CMD_UPDATE, CMD_LIST_BUILDS,
                                          CMD_LIST_LOCAL_BUILDS};
    int given = 0;
    for (uint32_t command : kExclusive)
        if (parameters->commands.IsSet(command))
            ++given;
    if (given > 1) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Only one of -D, -U, -B and -L can be given");
        return 1;
    }
    // The update would wait for its own lock of the module as the router's.
    if (parameters->commands.IsSet(CMD_UPDATE) && parameters->serialNumber != 0 &&
        parameters->serialNumber == parameters->routerSerialNumber) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Module %08X cannot be its own router: -d and -r name the same module",
                        parameters->serialNumber);
        return 1;
    }
    return 0;
}

void _release_params(Parameters* parameters)
{
    if (parameters && parameters->extraBuffer) {
        free(parameters->extraBuffer);
        parameters->extraBuffer = nullptr;
    }
}
