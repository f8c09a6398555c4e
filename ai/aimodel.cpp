/*
 * Turns model-list reply bodies from two wire formats into AiModel values and ranks them for use.
 * The readers share arrayMember, which parses a body and picks out one array, and usableName and
 * noteLeftOut, which count over-long names and write down why models were skipped. The Ollama
 * reader fills in only name and size, so markResident and applyCapabilities complete each model
 * from later replies. filterAndSortModels then works on the gathered list.
 */
#include "ai/aimodel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

QList<AiModel> filterAndSortModels(const QList<AiModel> &models, const QString &pinnedModel)
{
    QList<AiModel> kept;
    for (const AiModel &model : models) {
        if (!model.completion)
            continue;
        const bool pinned = model.name == pinnedModel;
        // A pinned model is kept even when cold and large. A model with sizeBytes 0 (size not
        // reported) always passes this test, because 0 is never above the limit.
        if (!pinned && !model.resident && model.sizeBytes > kMaxColdModelBytes)
            continue;
        kept.append(model);
    }
    const auto key = [&pinnedModel](const AiModel &m) {
        // An unknown size counts as the largest qint64, so it sorts after every known size: with
        // equal flags, 4e9 comes before an unsized model.
        const qint64 effectiveSize = m.sizeBytes == 0 ? std::numeric_limits<qint64>::max() : m.sizeBytes;
        // Tuples compare member by member and false sorts before true, so each negated flag puts
        // the wanted case first: pinned, then resident, then vision, then size.
        return std::make_tuple(m.name != pinnedModel, !m.resident, !m.vision, effectiveSize);
    };
    // stable_sort keeps discovery order among models whose keys are equal, such as two unsized
    // resident models without vision.
    std::stable_sort(kept.begin(), kept.end(), [&key](const AiModel &a, const AiModel &b) { return key(a) < key(b); });
    return kept;
}

namespace aimodels {

namespace {

QJsonArray arrayMember(const QByteArray &body, const QString &member, QString *problem = nullptr)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    QString why;
    // The two reasons differ: an unparsable body gives Qt's error text and byte offset, and valid
    // JSON without the member as an array gives a missing-list note.
    if (error.error != QJsonParseError::NoError)
        why = QStringLiteral("not JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset);
    else if (!doc.isObject() || !doc.object().value(member).isArray())
        why = QStringLiteral("no \"%1\" list in the reply").arg(member);
    // problem is written even when empty, so a caller's earlier text is cleared on success.
    // markResident and applyCapabilities pass none and get an empty array on any failure.
    if (problem)
        *problem = why;
    return why.isEmpty() ? doc.object().value(member).toArray() : QJsonArray();
}

// Whether a listed name may be used; counts the ones that may not.
bool usableName(const QString &name, int *unusable)
{
    // A name of exactly kMaxNameChars characters is still usable. An empty name also passes this
    // test.
    if (name.size() <= kMaxNameChars)
        return true;
    ++*unusable;
    return false;
}

void noteLeftOut(QString *problem, int unusable, qsizetype listed, int maxModels)
{
    // A parse problem already written by arrayMember is kept; the left-out notes are added only
    // when the list itself was read.
    if (!problem || !problem->isEmpty())
        return;
    QStringList notes;
    if (unusable > 0)
        notes << QStringLiteral("%1 models with a name longer than %2 characters left out")
                     .arg(unusable)
                     .arg(kMaxNameChars);
    // listed is the array's full length: 250 entries with maxModels 100 gives "250 models listed,
    // only the first 100 read".
    if (listed > maxModels)
        notes << QStringLiteral("%1 models listed, only the first %2 read").arg(listed).arg(maxModels);
    *problem = notes.join(QStringLiteral("; "));
}

} // namespace

qint64 sizeFromJson(const QJsonValue &value)
{
    // Strings, null and a missing member all give 0. Qt stores JSON numbers as doubles, so
    // integers pass this test.
    if (!value.isDouble())
        return 0;
    const double bytes = value.toDouble();
    // 2^63 is exactly representable; every double below it converts safely.
    constexpr double kLimit = 9223372036854775808.0;
    // For example, 4.5e9 gives 4500000000, while 1.5, -1, NaN and 1e19 all give 0.
    if (!std::isfinite(bytes) || bytes < 0 || bytes >= kLimit || std::floor(bytes) != bytes)
        return 0;
    return qint64(bytes);
}

bool nameSuggestsVision(const QString &name)
{
    // Compiled once and matched anywhere in the name: "gemma3:4b" matches gemma-?[34], and any
    // name holding "vl" counts as vision.
    static const QRegularExpression pattern(QStringLiteral("vl|vision|llava|gemma-?[34]|qwen2\\.5-?vl"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(name).hasMatch();
}

QList<AiModel> fromOllamaTags(const QByteArray &body, const QString &baseUrl, int maxModels, QString *problem)
{
    QList<AiModel> models;
    const QJsonArray entries = arrayMember(body, QStringLiteral("models"), problem);
    int unusable = 0;
    for (const QJsonValue &entry : entries) {
        // The cap is on kept models, so entries skipped for a long name use up no slot.
        if (models.size() >= maxModels)
            break;
        // A non-object entry reads as an empty object: name "" and size 0, and it is still kept.
        const QJsonObject object = entry.toObject();
        AiModel model;
        model.provider = QStringLiteral("ollama");
        model.baseUrl = baseUrl;
        model.name = object.value(QStringLiteral("name")).toString();
        model.sizeBytes = sizeFromJson(object.value(QStringLiteral("size")));
        if (usableName(model.name, &unusable))
            models.append(model);
    }
    noteLeftOut(problem, unusable, entries.size(), maxModels);
    return models;
}

void markResident(QList<AiModel> &models, const QByteArray &psBody)
{
    QSet<QString> loaded;
    // Names are compared exactly. A failed or malformed body gives an empty set, and no flag is
    // ever cleared here.
    for (const QJsonValue &entry : arrayMember(psBody, QStringLiteral("models")))
        loaded.insert(entry.toObject().value(QStringLiteral("name")).toString());
    for (AiModel &model : models) {
        if (loaded.contains(model.name))
            model.resident = true;
    }
}

void applyCapabilities(AiModel &model, const QByteArray &showBody)
{
    QSet<QString> capabilities;
    // Entries that are not strings become empty strings.
    for (const QJsonValue &entry : arrayMember(showBody, QStringLiteral("capabilities")))
        capabilities.insert(entry.toString());
    model.vision = capabilities.contains(QStringLiteral("vision"));
    // Only a model that says it embeds and does not say it completes is unable
    // to chat; an empty or missing list says nothing.
    model.completion = capabilities.isEmpty() || capabilities.contains(QStringLiteral("completion")) ||
                       !capabilities.contains(QStringLiteral("embedding"));
}

QList<AiModel> fromOpenAiList(const QByteArray &body, const QString &kind, const QString &baseUrl, int maxModels,
                              QString *problem)
{
    QList<AiModel> models;
    const QJsonArray entries = arrayMember(body, QStringLiteral("data"), problem);
    int unusable = 0;
    for (const QJsonValue &entry : entries) {
        if (models.size() >= maxModels)
            break;
        AiModel model;
        model.provider = kind;
        model.baseUrl = baseUrl;
        model.name = entry.toObject().value(QStringLiteral("id")).toString();
        if (!usableName(model.name, &unusable))
            continue;
        // Residency is set by kind alone; other kinds stay not resident.
        model.resident = kind == QLatin1String("lmstudio");
        model.vision = nameSuggestsVision(model.name);
        // "embed" anywhere in the name, in any case, marks the model as unable to chat, and
        // filterAndSortModels then drops it.
        model.completion = !model.name.contains(QLatin1String("embed"), Qt::CaseInsensitive);
        models.append(model);
    }
    noteLeftOut(problem, unusable, entries.size(), maxModels);
    return models;
}

} // namespace aimodels
