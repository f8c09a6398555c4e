#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>

// One model offered by one local AI endpoint, as discovery found it. A plain
// value, copied freely; a request keeps its own copy, so the model it talks to
// never changes under it.
struct AiModel
{
    QString provider;       // endpoint kind: "ollama", "lmstudio", "openai" or the user's own
    QString baseUrl;        // endpoint URL without trailing "/"; request paths are appended
    QString name;           // the server's identifier, sent back as "model"
    qint64 sizeBytes = 0;   // 0: not reported
    bool resident = false;  // loaded in the server's memory now
    bool vision = false;    // accepts images
    bool completion = true; // can serve chat completions

    bool operator==(const AiModel &) const = default;
};

// Models that are not pinned, not loaded and larger than this are left out: a
// cold load of a big model would stall the first question for minutes.
constexpr qint64 kMaxColdModelBytes = qint64(5) * 1024 * 1024 * 1024;

// Drops models that cannot chat and large cold ones, then orders the rest:
// pinned, resident, with vision, smaller; unknown sizes after known ones;
// ties keep their discovery order.
QList<AiModel> filterAndSortModels(const QList<AiModel> &models, const QString &pinnedModel);

// Readers of the model-list wire formats. Each reads a whole reply body; a body
// that is not a JSON object or lacks the expected array gives nothing. At most
// maxModels models are taken from one reply. A model whose name is longer
// than kMaxNameChars is left out: the name goes into every request,
// the status line, the governor's explanations, approval cards and audit
// lines, and no real model is named with more than a few dozen characters.
// When `problem` is given it receives why the body gave no model, or why
// models were left out (empty when nothing was wrong).
namespace aimodels {

constexpr qsizetype kMaxNameChars = 200;

// Ollama GET /api/tags: {"models": [{"name", "size", ...}]}.
QList<AiModel> fromOllamaTags(const QByteArray &body, const QString &baseUrl, int maxModels,
                              QString *problem = nullptr);
// Ollama GET /api/ps: marks every model whose name the reply lists as resident.
void markResident(QList<AiModel> &models, const QByteArray &psBody);
// Ollama POST /api/show: reads "capabilities" into vision and completion.
void applyCapabilities(AiModel &model, const QByteArray &showBody);
// OpenAI-compatible GET /v1/models: {"data": [{"id", ...}]}. Vision and chat
// ability are guessed from the name; every model of kind "lmstudio" counts as
// resident.
QList<AiModel> fromOpenAiList(const QByteArray &body, const QString &kind, const QString &baseUrl, int maxModels,
                              QString *problem = nullptr);

// A size in bytes from a JSON value; anything but a whole number in the
// signed 64-bit range (negative, fractional, huge, not a number) is 0.
qint64 sizeFromJson(const QJsonValue &value);
// Names of the usual vision model families ("vl" anywhere counts).
bool nameSuggestsVision(const QString &name);

} // namespace aimodels
