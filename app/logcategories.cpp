/*
 * Defines the program's logging categories, one per area, all under the same name prefix.
 */
#include "logcategories.h"

// Each category enables info level and above by default, so its debug lines stay off until a
// logging rule turns them on.
Q_LOGGING_CATEGORY(lcShell, "tavrel.shell", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCapture, "tavrel.capture", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAudio, "tavrel.audio", QtInfoMsg)
Q_LOGGING_CATEGORY(lcWebcam, "tavrel.webcam", QtInfoMsg)
Q_LOGGING_CATEGORY(lcEncoder, "tavrel.encoder", QtInfoMsg)
Q_LOGGING_CATEGORY(lcReplay, "tavrel.replay", QtInfoMsg)
Q_LOGGING_CATEGORY(lcViewer, "tavrel.viewer", QtInfoMsg)
Q_LOGGING_CATEGORY(lcGovernor, "tavrel.governor", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAi, "tavrel.ai", QtInfoMsg)
Q_LOGGING_CATEGORY(lcData, "tavrel.data", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBrowser, "tavrel.browser", QtInfoMsg)
Q_LOGGING_CATEGORY(lcRemote, "tavrel.remote", QtInfoMsg)
