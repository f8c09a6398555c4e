#pragma once

#include <QString>

// A folder meant for its user alone (the data folder, the key file's
// folder): made 0700 with every folder missing on the way, and closed to
// others (0700) when it is the user's and looser. A folder that belongs to
// another user is left as it is: the caller decides whether to refuse it or
// only to say so.
class PrivateFolder
{
public:
    struct State
    {
        bool exists = false;       // a folder stands there now (made when it was missing)
        bool ownedByOther = false; // its owner is not this user
        unsigned int ownerId = 0;
        unsigned int modeFound = 0; // its permission bits as found, before any closing
        QString error;              // why it is not there, or could not be closed to others
    };

    static State prepare(const QString &folder);

    // One line for the log when others could have changed what the folder
    // holds: it is another user's, or it was open to others' writes (it is
    // 0700 now). Empty when neither.
    static QString exposureWarning(const QString &folder, const State &state);
};
