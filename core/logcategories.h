#pragma once

#include <QLoggingCategory>

// One logging category per area, so that a user can turn one area up or down
// without rebuilding, e.g. QT_LOGGING_RULES="tavrel.viewer.info=false" or
// "tavrel.capture.debug=true". Information and above are on by default,
// debug messages are off.
Q_DECLARE_LOGGING_CATEGORY(lcShell)    // tavrel.shell: start, quit, guards, the window
Q_DECLARE_LOGGING_CATEGORY(lcCapture)  // tavrel.capture: monitor capture and composition
Q_DECLARE_LOGGING_CATEGORY(lcAudio)    // tavrel.audio: sound captures
Q_DECLARE_LOGGING_CATEGORY(lcWebcam)   // tavrel.webcam: webcam and now playing
Q_DECLARE_LOGGING_CATEGORY(lcPhone)    // tavrel.phone: the phone camera and its pairing server
Q_DECLARE_LOGGING_CATEGORY(lcEncoder)  // tavrel.encoder: recording and live encoders
Q_DECLARE_LOGGING_CATEGORY(lcReplay)   // tavrel.replay: instant-replay buffer
Q_DECLARE_LOGGING_CATEGORY(lcViewer)   // tavrel.viewer: local-network viewer server and its sound
Q_DECLARE_LOGGING_CATEGORY(lcGovernor) // tavrel.governor: governor, audit, preferences, privacy rules
Q_DECLARE_LOGGING_CATEGORY(lcAi)       // tavrel.ai: the local AI
Q_DECLARE_LOGGING_CATEGORY(lcYouTube)  // tavrel.youtube: the YouTube broadcast service
Q_DECLARE_LOGGING_CATEGORY(lcData)     // tavrel.data: data protection and stored tokens
Q_DECLARE_LOGGING_CATEGORY(lcBrowser)  // tavrel.browser: browser sources and their guard
Q_DECLARE_LOGGING_CATEGORY(lcRemote)   // tavrel.remote: remote control (obs-websocket)
Q_DECLARE_LOGGING_CATEGORY(lcSignIn)   // tavrel.signin: Twitch and YouTube sign-in
Q_DECLARE_LOGGING_CATEGORY(lcTwitch)   // tavrel.twitch: the Twitch services
Q_DECLARE_LOGGING_CATEGORY(lcPublish)  // tavrel.publish: Twitch and YouTube publishing
Q_DECLARE_LOGGING_CATEGORY(lcFfmpeg)   // tavrel.ffmpeg: FFmpeg's own errors, from every part
