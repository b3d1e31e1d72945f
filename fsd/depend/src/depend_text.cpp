// depend's string tables: the English texts and our translations into the
// dialog's five other languages, with the same placeholders in the same
// order (depend_dialog.h).
#include <QLocale>

#include "fsd/depend_dialog.h"

namespace fsd {

namespace {

// One message in its six languages. Rows are found by id and the language by position in text, so
// nothing in a row names the language of a string.
struct row {
  // Either one of the kText constants, used for the dialog's labels, or a plain number that the
  // code passes directly, such as 10005. Ids must be unique: with a duplicate, the earlier row
  // wins.
  int id;
  // The index is the value column_of returns, so the order noted here and the cases there must
  // change together. A row with fewer than six strings still compiles; the rest become null
  // pointers and show as empty text.
  const char* text[6];  // 1033, 1031, 1034, 1036, 1040, 1041
};

// Strings are read as UTF-8, so this source has to be saved and compiled in that encoding.
// Placeholders are filled by position, not by name: for 34479 the arguments are error number,
// dependent and service, so a translation that put a service before the %d would show the values
// swapped. Long texts are split into adjacent literals, which the compiler joins; a comma
// forgotten between two languages would join them as well and shift the later languages one column
// to the left.
const row kTable[] = {
    {kTextTitle,
     {"Dependencies creator.", "Abhängigkeiten erstellen.", "Creador de dependencias.", "Créateur de dépendances.",
      "Creazione dipendenze.", "依存関係の作成"}},
    {kTextHelp,
     {"To modify the dependencies of the selected service drag and drop the services from one list to the other list.",
      "Um die Abhängigkeiten des ausgewählten Dienstes zu ändern, ziehen Sie die Dienste von einer Liste in die andere.",
      "Para modificar las dependencias del servicio seleccionado, arrastre y suelte los servicios de una lista a la "
      "otra.",
      "Pour modifier les dépendances du service sélectionné, faites glisser les services d'une liste à l'autre.",
      "Per modificare le dipendenze del servizio selezionato, trascinare i servizi da un elenco all'altro.",
      "選択したサービスの依存関係を変更するには、サービスを一方の一覧からもう一方の一覧へドラッグ アンド ドロップしてください。"}},
    {kTextSelected,
     {"Selected service:", "Ausgewählter Dienst:", "Servicio seleccionado:", "Service sélectionné :",
      "Servizio selezionato:", "選択したサービス:"}},
    {kTextNotDepending,
     {"Services that do not depend on the selected service:", "Dienste, die nicht vom ausgewählten Dienst abhängen:",
      "Servicios que no dependen del servicio seleccionado:", "Services qui ne dépendent pas du service sélectionné :",
      "Servizi che non dipendono dal servizio selezionato:", "選択したサービスに依存しないサービス:"}},
    {kTextDepending,
     {"Services that depend on the selected service:", "Dienste, die vom ausgewählten Dienst abhängen:",
      "Servicios que dependen del servicio seleccionado:", "Services qui dépendent du service sélectionné :",
      "Servizi che dipendono dal servizio selezionato:", "選択したサービスに依存するサービス:"}},
    {kTextOk, {"OK", "OK", "Aceptar", "OK", "OK", "OK"}},
    {kTextCancel, {"Cancel", "Abbrechen", "Cancelar", "Annuler", "Annulla", "キャンセル"}},
    {10001, {"Display Name", "Anzeigename", "Nombre para mostrar", "Nom complet", "Nome visualizzato", "表示名"}},
    {10002, {"Service Name", "Dienstname", "Nombre del servicio", "Nom du service", "Nome servizio", "サービス名"}},
    {10003,
     {"Do you want write the dependencies for the service (%s) ?",
      "Möchten Sie die Abhängigkeiten für den Dienst (%s) schreiben?",
      "¿Desea escribir las dependencias del servicio (%s)?", "Voulez-vous écrire les dépendances du service (%s) ?",
      "Scrivere le dipendenze del servizio (%s)?", "サービス (%s) の依存関係を書き込みますか?"}},
    {10004,
     {"Could not save the dependencies.", "Die Abhängigkeiten konnten nicht gespeichert werden.",
      "No se pudieron guardar las dependencias.", "Impossible d'enregistrer les dépendances.",
      "Impossibile salvare le dipendenze.", "依存関係を保存できませんでした。"}},
    {10005,
     {"Cannot open the service control manager.", "Der Dienststeuerungs-Manager kann nicht geöffnet werden.",
      "No se puede abrir el administrador de control de servicios.",
      "Impossible d'ouvrir le gestionnaire de contrôle des services.", "Impossibile aprire Gestione controllo servizi.",
      "サービス コントロール マネージャを開けません。"}},
    {10006,
     {"Cannot lock the service control manager.", "Der Dienststeuerungs-Manager kann nicht gesperrt werden.",
      "No se puede bloquear el administrador de control de servicios.",
      "Impossible de verrouiller le gestionnaire de contrôle des services.",
      "Impossibile bloccare Gestione controllo servizi.", "サービス コントロール マネージャをロックできません。"}},
    {10007,
     {"Cannot allocate a buffer.", "Es kann kein Puffer reserviert werden.", "No se puede asignar un búfer.",
      "Impossible d'allouer un tampon.", "Impossibile allocare un buffer.", "バッファを割り当てられません。"}},
    {10008,
     {"EnumServiceStatus failed.", "EnumServiceStatus ist fehlgeschlagen.", "EnumServiceStatus ha fallado.",
      "EnumServiceStatus a échoué.", "EnumServiceStatus non riuscito.", "EnumServiceStatus に失敗しました。"}},
    {10009,
     {"Cannot get the dependencies.", "Die Abhängigkeiten können nicht gelesen werden.",
      "No se pueden obtener las dependencias.", "Impossible d'obtenir les dépendances.",
      "Impossibile leggere le dipendenze.", "依存関係を取得できません。"}},
    {34474,
     {"OpenService failed.", "OpenService ist fehlgeschlagen.", "OpenService ha fallado.", "OpenService a échoué.",
      "OpenService non riuscito.", "OpenService に失敗しました。"}},
    {34475,
     {"EnumServiceDependencies failed", "EnumServiceDependencies ist fehlgeschlagen",
      "EnumServiceDependencies ha fallado", "EnumServiceDependencies a échoué", "EnumServiceDependencies non riuscito",
      "EnumServiceDependencies に失敗しました"}},
    {34476,
     {"ChangeServiceConfig failed", "ChangeServiceConfig ist fehlgeschlagen", "ChangeServiceConfig ha fallado",
      "ChangeServiceConfig a échoué", "ChangeServiceConfig non riuscito", "ChangeServiceConfig に失敗しました"}},
    {34477,
     {"QueryService failed.", "QueryService ist fehlgeschlagen.", "QueryService ha fallado.", "QueryService a échoué.",
      "QueryService non riuscito.", "QueryService に失敗しました。"}},
    {34478,
     {"Service (%s) could not depend on (%s) because it create a circular service dependency.",
      "Der Dienst (%s) kann nicht von (%s) abhängen, da dies eine zirkuläre Dienstabhängigkeit erzeugt.",
      "El servicio (%s) no puede depender de (%s) porque crearía una dependencia circular de servicios.",
      "Le service (%s) ne peut pas dépendre de (%s) car cela crée une dépendance circulaire entre services.",
      "Il servizio (%s) non può dipendere da (%s) perché si creerebbe una dipendenza circolare tra servizi.",
      "サービス (%s) は (%s) に依存できません。サービスの循環依存が発生します。"}},
    {34479,
     {"ChangeServiceConfig return an error (GetLastError = %d) when we try to write service (%s) depend on (%s).",
      "ChangeServiceConfig meldet einen Fehler (GetLastError = %d) beim Schreiben der Abhängigkeit des Dienstes (%s) "
      "von (%s).",
      "ChangeServiceConfig devolvió un error (GetLastError = %d) al escribir que el servicio (%s) depende de (%s).",
      "ChangeServiceConfig a renvoyé une erreur (GetLastError = %d) lors de l'écriture de la dépendance du service "
      "(%s) envers (%s).",
      "ChangeServiceConfig ha restituito un errore (GetLastError = %d) scrivendo la dipendenza del servizio (%s) da "
      "(%s).",
      "ChangeServiceConfig がエラー (GetLastError = %d) を返しました: サービス (%s) を (%s) に依存させる書き込み。"}},
    {34480,
     {"QueryServiceStatus failed.", "QueryServiceStatus ist fehlgeschlagen.", "QueryServiceStatus ha fallado.",
      "QueryServiceStatus a échoué.", "QueryServiceStatus non riuscito.", "QueryServiceStatus に失敗しました。"}},
    {34481,
     {"The dependency created between %s and %s won't be effective until the service %s is stopped.",
      "Die zwischen %s und %s erstellte Abhängigkeit wird erst wirksam, wenn der Dienst %s beendet wurde.",
      "La dependencia creada entre %s y %s no será efectiva hasta que se detenga el servicio %s.",
      "La dépendance créée entre %s et %s ne sera effective qu'après l'arrêt du service %s.",
      "La dipendenza creata tra %s e %s non sarà effettiva finché il servizio %s non viene arrestato.",
      "%s と %s の間に作成した依存関係は、サービス %s が停止するまで有効になりません。"}},
    {34482,
     {"The dependency deleted between %s and %s won't be effective until the service %s is stopped.",
      "Die zwischen %s und %s gelöschte Abhängigkeit wird erst wirksam, wenn der Dienst %s beendet wurde.",
      "La dependencia eliminada entre %s y %s no será efectiva hasta que se detenga el servicio %s.",
      "La dépendance supprimée entre %s et %s ne sera effective qu'après l'arrêt du service %s.",
      "La dipendenza eliminata tra %s e %s non sarà effettiva finché il servizio %s non viene arrestato.",
      "%s と %s の間で削除した依存関係は、サービス %s が停止するまで有効になりません。"}},
};

// Maps a Windows language id to an index into row::text. The whole id has to match: 3079, Austrian
// German, is not 1031 and gets English when passed directly.
int column_of(int language) {
  // A further language needs four changes that fit together: a larger array in row, a string at
  // the same position in every row of kTable, a case here and a case in system_language.
  switch (language) {
    case 1031: return 1;
    case 1034: return 2;
    case 1036: return 3;
    case 1040: return 4;
    case 1041: return 5;
    // Takes in 1033 itself as well as ids without a translation, so the result stays within 0 to 5
    // and can index the array without a check.
    default: return 0;
  }
}

// The system's language as a Windows language id.
int system_language() {
  // Decides by language and leaves the country aside, so a system set to German for Austria still
  // gives 1031 and with it the German texts. The ids returned here are the ones column_of knows;
  // one added here alone would end in its default and show English.
  switch (QLocale::system().language()) {
    case QLocale::German: return 1031;
    case QLocale::Spanish: return 1034;
    case QLocale::French: return 1036;
    case QLocale::Italian: return 1040;
    case QLocale::Japanese: return 1041;
    // Systems in a language without a translation are treated as English.
    default: return 1033;
  }
}

}  // namespace

// The form with an explicit language serves callers that want a given language whatever the system
// uses. Both an unknown id and an unknown language are tolerated: the first gives an empty string,
// the second the English text. Placeholders come back unfilled; the caller puts the values in.
QString depend_text(int id, int language) {
  // A linear search is enough for a table this small and lets the rows stand in any order. The
  // text is converted to a new QString at each call, so the result does not depend on the table
  // afterwards.
  for (const row& r : kTable)
    if (r.id == id) return QString::fromUtf8(r.text[column_of(language)]);
  // An unknown id is not reported; a message box asked for it would appear without text, which is
  // the sign to look for when a new id lacks its row.
  return QString();
}

// The system's language is asked for at each call and not kept. Labels set in the dialog's
// constructor keep the text they got then, while messages shown later are looked up anew.
QString depend_text(int id) { return depend_text(id, system_language()); }

}  // namespace fsd
