// The package block of a fresh build: the sample package. It is one writable object with a
// non-zero initialiser, so the whole block, its zero payload included, lands in .data where a
// builder can overwrite it at fixed offsets. Its definition is kept apart from the readers so
// that a reader never sees the initial values and always reads what the file holds.
#include "package/package_block.h"

// A rule row that no builder has filled: "#FLSH" + group and row digits, "#" elsewhere.
#define ZEPHYR_PLACEHOLDER_ROW(g, r) \
  { "#FLSH" #g #r, "#", "#", "#" }
#define ZEPHYR_PLACEHOLDER_GROUP(g)                                                               \
  {                                                                                               \
    ZEPHYR_PLACEHOLDER_ROW(g, 1), ZEPHYR_PLACEHOLDER_ROW(g, 2), ZEPHYR_PLACEHOLDER_ROW(g, 3),     \
        ZEPHYR_PLACEHOLDER_ROW(g, 4), ZEPHYR_PLACEHOLDER_ROW(g, 5), ZEPHYR_PLACEHOLDER_ROW(g, 6), \
        ZEPHYR_PLACEHOLDER_ROW(g, 7), ZEPHYR_PLACEHOLDER_ROW(g, 8)                                \
  }

extern "C" {
__attribute__((used, section(".data"))) PackageBlock zephyr_package_block = {
    .authorText = "[Zephyr Update Team]",
    .versionText = "v2.1.6",
    .contactText = "zephyr-updates",
    .windowTitle = "Flash Program for VELMORA DVDRW ZQX-7410BX",
    .buildDate = "2004/12/20",
    .identifierText = "ZEPHYR-PKG-SAMPLE",
    .modelName = "VELMORA DVDRW ZQX-7410BX",
    .constraintsMarker = "FW_CONSTRAINTS=",
    .constraints =
        {
            {
                {"KM01", "KM0M", "VELMORA ", "DVDRW ZQX-7410BX"},
                {"0M08", "0M08", "VELMORA ", "DVDRW ZQX-7410BX"},
                ZEPHYR_PLACEHOLDER_ROW(1, 3),
                ZEPHYR_PLACEHOLDER_ROW(1, 4),
                ZEPHYR_PLACEHOLDER_ROW(1, 5),
                ZEPHYR_PLACEHOLDER_ROW(1, 6),
                ZEPHYR_PLACEHOLDER_ROW(1, 7),
                ZEPHYR_PLACEHOLDER_ROW(1, 8),
            },
            ZEPHYR_PLACEHOLDER_GROUP(2),
            ZEPHYR_PLACEHOLDER_GROUP(3),
            ZEPHYR_PLACEHOLDER_GROUP(4),
        },
    .hiddenDrivesEntry = "HIDDEN_DRIVES=0",
    .languageEntry = "LANGUAGE=0",
    .reservedEntry = "RESERVED=0",
    .n2oMessageEntry = "N2OMESSAGE=1",
    .chkDiscEntry = "CHKDISC=0",
    .bootCodeEntry = "BOOTCODE=1",
    .rebootEntry = "REBOOT=1",
    .autoModeEntry = "AUTOMODE=0",
    .closeApEntry = "CLOSEAP=0",
    .warningEntry = "WARNING=1",
    .nbWarningEntry = "NBWARNING=0",
    .useMtkFlashEntry = "USE_MTKFLASH=0",
    .howManyBinEntry = "HOW_MANY_BIN=1",
    .visualStyleEntry = "VISUAL_STYLE=0",
    .binStartEntries = {"BIN_START1=0000000000", "BIN_START2=0000000000", "BIN_START3=0000000000",
                        "BIN_START4=0000000000"},
    .binSizeEntries = {"BIN_SIZE1=0001048576", "BIN_SIZE2=0000000000", "BIN_SIZE3=0000000000",
                       "BIN_SIZE4=0000000000"},
    .newFwEntries = {"NEW_FW1=KM0M", "NEW_FW2=N/A ", "NEW_FW3=N/A ", "NEW_FW4=N/A "},
    .payload = {},
};
}  // extern "C"
