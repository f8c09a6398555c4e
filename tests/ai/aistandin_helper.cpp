// The local AI stand-in as a program, for trying the application without a
// model server: serves Ollama's model API, the OpenAI-compatible model list and
// chat completions on 127.0.0.1 until it is stopped. Point the application at
// it with TAVREL_TEST_OLLAMA_URL (or run it on port 11434 or 1234).
//
//   aistandin_helper [--port N] [--model NAME[:BYTES][:resident][:vision]]... [--answer TEXT]
//
// Without --model it offers one resident vision model, "standin-vl:2b". Each
// question is answered with TEXT, or by repeating the question and saying
// whether a picture came with it.
#include "tests/aistandin.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    quint16 port = 0;
    QString answer;
    QList<AiStandIn::OllamaModel> models;
    for (int i = 1; i < args.size(); ++i) {
        const QString next = args.value(i + 1);
        if (args[i] == QLatin1String("--port") && i + 1 < args.size()) {
            port = quint16(next.toUInt());
            ++i;
        } else if (args[i] == QLatin1String("--answer") && i + 1 < args.size()) {
            answer = next;
            ++i;
        } else if (args[i] == QLatin1String("--model") && i + 1 < args.size()) {
            const QStringList parts = next.split(u':');
            AiStandIn::OllamaModel model{parts.value(0), QJsonValue(parts.value(1).toDouble()), false, {}};
            model.resident = parts.contains(QLatin1String("resident"));
            model.capabilities = {QStringLiteral("completion")};
            if (parts.contains(QLatin1String("vision")))
                model.capabilities << QStringLiteral("vision");
            models.append(model);
            ++i;
        } else {
            std::fprintf(stderr, "usage: aistandin_helper [--port N] [--model NAME[:BYTES][:resident][:vision]]... "
                                 "[--answer TEXT]\n");
            return 2;
        }
    }
    if (models.isEmpty())
        models.append({QStringLiteral("standin-vl:2b"),
                       QJsonValue(2.0e9),
                       true,
                       {QStringLiteral("completion"), QStringLiteral("vision")}});

    AiStandIn standIn;
    if (!standIn.listen(port)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", unsigned(port), qPrintable(standIn.errorString()));
        return 1;
    }
    standIn.serveOllama(models);
    QStringList ids;
    for (const AiStandIn::OllamaModel &model : models)
        ids << model.name;
    standIn.serveOpenAiModels(ids);
    standIn.route("/v1/chat/completions", [answer](const AiStandInRequest &request) {
        if (!answer.isEmpty())
            return AiStandInReply::json(aiwire::chatText(answer));
        const QJsonArray messages = request.json().value("messages").toArray();
        const QJsonArray parts = messages.last().toObject().value("content").toArray();
        const QString question = parts.at(0).toObject().value("text").toString();
        const bool picture = parts.size() > 1;
        return AiStandInReply::json(aiwire::chatText(
            QStringLiteral("You asked: %1 (%2)").arg(question, picture ? "with a picture" : "without a picture")));
    });
    std::printf("AI stand-in at %s\n", qPrintable(standIn.url()));
    std::fflush(stdout);
    return app.exec();
}
