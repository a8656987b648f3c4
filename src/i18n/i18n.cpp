/*
 * Looks up interface texts by language and key, and holds one current language for the whole
 * process. The rows are rearranged on first use into one map per language; TIn searches these
 * maps, and T calls it with the current language. LanguageFromString reduces free text such as a
 * locale name to a code that SetLanguage accepts. The current language is guarded by a shared
 * mutex, while the maps need no lock because nothing changes them once they are built.
 */
#include "i18n/i18n.h"

#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace lumect::i18n {
namespace {

// One row per key: English, Spanish, French, German, Chinese. Placeholders keep their order.
struct Row {
  // The views point at string literals, which live as long as the program, so the maps can hold
  // them without copying. A row written with too few strings still compiles and leaves its last
  // columns empty; TIn would then return the empty text, because the key is found and the English
  // fallback is not reached.
  std::string_view key, en, es, fr, de, zh;
};

// The size has to follow the rows: too many rows do not compile, and too few are padded with rows
// of empty views. Nothing here fills in the placeholders; texts are handed out with "%s", "%d" and
// "%%" still in them. A caller passes its values in one fixed order whatever the language, which
// is why a translation must not swap them.
constexpr std::array<Row, 70> kRows = {{
    {"esc_to_interrupt", "Esc to interrupt", "Esc para interrumpir", "Échap pour interrompre",
     "Esc zum Unterbrechen", "按 Esc 中断"},
    {"queued", "Queued", "En cola", "En file d'attente", "In Warteschlange", "已排队"},
    {"agent", "agent", "agente", "agent", "Agent", "代理"},
    {"agents", "agents", "agentes", "agents", "Agenten", "代理"},
    {"plan", "Plan", "Plan", "Plan", "Plan", "计划"},
    {"explore", "Explore", "Explorar", "Explorer", "Erkunden", "探索"},
    {"ctrl_d_to_stop", "Ctrl+D to stop", "Ctrl+D para detener", "Ctrl+D pour arrêter",
     "Ctrl+D zum Beenden", "按 Ctrl+D 停止"},
    {"done_for", "Cooked for %s · %s", "Cocinado en %s · %s", "Préparé en %s · %s",
     "Zubereitet in %s · %s", "完成于 %s · %s"},
    {"tokens", "tokens", "tokens", "tokens", "Tokens", "tokens"},
    {"tool_calls", "tool calls", "llamadas a herramientas", "appels d'outils", "Werkzeugaufrufe",
     "工具调用"},
    {"cancelled", "Cancelled.", "Cancelado.", "Annulé.", "Abgebrochen.", "已取消。"},
    {"compacting", "Compacting conversation...", "Compactando la conversación...",
     "Compactage de la conversation...", "Unterhaltung wird verdichtet...", "正在压缩对话..."},
    {"compacting_reason", "Compacting conversation (%s)...", "Compactando la conversación (%s)...",
     "Compactage de la conversation (%s)...", "Unterhaltung wird verdichtet (%s)...",
     "正在压缩对话（%s）..."},
    {"compacted_at", "Compacted. Context now at %d%%.", "Compactado. Contexto ahora al %d%%.",
     "Compacté. Contexte maintenant à %d%%.", "Verdichtet. Kontext jetzt bei %d%%.",
     "已压缩。当前上下文占用 %d%%。"},
    {"compacted_in", "Compacted in %s. Context now at %d%%.",
     "Compactado en %s. Contexto ahora al %d%%.", "Compacté en %s. Contexte maintenant à %d%%.",
     "Verdichtet in %s. Kontext jetzt bei %d%%.", "压缩用时 %s。当前上下文占用 %d%%。"},
    {"compaction_failed", "Compaction failed: %s", "La compactación falló: %s",
     "Échec du compactage : %s", "Verdichtung fehlgeschlagen: %s", "压缩失败：%s"},
    {"read_file", "Read file", "Leer archivo", "Lire le fichier", "Datei lesen", "读取文件"},
    {"write_file", "Write file", "Escribir archivo", "Écrire le fichier", "Datei schreiben",
     "写入文件"},
    {"edit_file", "Edit file", "Editar archivo", "Modifier le fichier", "Datei bearbeiten",
     "编辑文件"},
    {"run_command", "Run command", "Ejecutar comando", "Exécuter la commande", "Befehl ausführen",
     "运行命令"},
    {"search", "Search", "Buscar", "Rechercher", "Suchen", "搜索"},
    {"glob_files", "Find files", "Buscar archivos", "Trouver des fichiers", "Dateien finden",
     "查找文件"},
    {"web_search", "Web search", "Búsqueda web", "Recherche web", "Websuche", "网页搜索"},
    {"web_fetch", "Fetch web page", "Obtener página web", "Récupérer la page web",
     "Webseite abrufen", "获取网页"},
    {"read_trace", "Read trace", "Leer traza", "Lire la trace", "Verlauf lesen", "读取轨迹"},
    {"read_memory", "Read memory", "Leer memoria", "Lire la mémoire", "Gedächtnis lesen",
     "读取记忆"},
    {"write_memory", "Write memory", "Escribir memoria", "Écrire la mémoire",
     "Gedächtnis schreiben", "写入记忆"},
    {"read_session", "Read session", "Leer sesión", "Lire la session", "Sitzung lesen", "读取会话"},
    {"list_sessions", "List sessions", "Listar sesiones", "Lister les sessions",
     "Sitzungen auflisten", "列出会话"},
    {"delegate", "Delegate", "Delegar", "Déléguer", "Delegieren", "委派"},
    {"think", "Think", "Pensar", "Réfléchir", "Nachdenken", "思考"},
    {"approve", "Approve", "Aprobar", "Approuver", "Genehmigen", "批准"},
    {"deny", "Deny", "Denegar", "Refuser", "Ablehnen", "拒绝"},
    {"always_allow", "Always allow", "Permitir siempre", "Toujours autoriser", "Immer erlauben",
     "始终允许"},
    {"allow_for_session", "Allow for session", "Permitir en esta sesión",
     "Autoriser pour la session", "Für diese Sitzung erlauben", "本次会话允许"},
    {"cmd_help", "Show available commands", "Mostrar los comandos disponibles",
     "Afficher les commandes disponibles", "Verfügbare Befehle anzeigen", "显示可用命令"},
    {"cmd_skills", "List installed skills", "Listar las habilidades instaladas",
     "Lister les compétences installées", "Installierte Fähigkeiten auflisten", "列出已安装的技能"},
    {"cmd_btw", "Ask a side question without interrupting the task",
     "Hacer una pregunta aparte sin interrumpir la tarea",
     "Poser une question à part sans interrompre la tâche",
     "Eine Nebenfrage stellen, ohne die Aufgabe zu unterbrechen",
     "在不打断任务的情况下提一个旁支问题"},
    {"cmd_fork", "Fork the conversation into a new session",
     "Bifurcar la conversación en una nueva sesión",
     "Dupliquer la conversation dans une nouvelle session",
     "Die Unterhaltung in eine neue Sitzung abzweigen", "将对话分叉到新会话"},
    {"cmd_clear", "Clear conversation history", "Borrar el historial de la conversación",
     "Effacer l'historique de la conversation", "Gesprächsverlauf löschen", "清除对话历史"},
    {"cmd_compact", "Compact the conversation to free context",
     "Compactar la conversación para liberar contexto",
     "Compacter la conversation pour libérer du contexte",
     "Die Unterhaltung verdichten, um Kontext freizugeben", "压缩对话以释放上下文"},
    {"cmd_plan", "Toggle plan mode", "Activar o desactivar el modo plan",
     "Activer ou désactiver le mode plan", "Planmodus umschalten", "切换计划模式"},
    {"cmd_cron",
     "Set up recurring prompts: /cron <interval> <prompt> | /cron list | /cron stop <id>",
     "Configurar indicaciones periódicas: /cron <intervalo> <indicación> | /cron list | /cron stop "
     "<id>",
     "Configurer des invites récurrentes : /cron <intervalle> <invite> | /cron list | /cron stop "
     "<id>",
     "Wiederkehrende Eingaben einrichten: /cron <Intervall> <Eingabe> | /cron list | /cron stop "
     "<id>",
     "设置定期提示：/cron <间隔> <提示> | /cron list | /cron stop <id>"},
    {"cmd_init", "Create an AGENTS.md for this project", "Crear un AGENTS.md para este proyecto",
     "Créer un AGENTS.md pour ce projet", "Eine AGENTS.md für dieses Projekt anlegen",
     "为此项目创建 AGENTS.md"},
    {"cmd_doctor", "Check your setup", "Comprobar la configuración", "Vérifier votre installation",
     "Die Einrichtung prüfen", "检查当前设置"},
    {"cmd_vim", "Toggle vim mode", "Activar o desactivar el modo vim",
     "Activer ou désactiver le mode vim", "Vim-Modus umschalten", "切换 vim 模式"},
    {"cmd_trace", "Show sub-agent traces", "Mostrar las trazas de los subagentes",
     "Afficher les traces des sous-agents", "Verläufe der Unteragenten anzeigen", "显示子代理轨迹"},
    {"cmd_history", "Browse past sessions", "Explorar sesiones anteriores",
     "Parcourir les sessions passées", "Frühere Sitzungen durchsuchen", "浏览历史会话"},
    {"cmd_subagents", "Show running sub-agents", "Mostrar los subagentes en ejecución",
     "Afficher les sous-agents en cours", "Laufende Unteragenten anzeigen", "显示正在运行的子代理"},
    {"cmd_secrets", "Manage stored secrets", "Gestionar los secretos guardados",
     "Gérer les secrets enregistrés", "Gespeicherte Geheimnisse verwalten", "管理已保存的密钥"},
    {"cmd_bypass_secrets", "Send the next message without the secret check",
     "Enviar el próximo mensaje sin la comprobación de secretos",
     "Envoyer le prochain message sans la vérification des secrets",
     "Die nächste Nachricht ohne Geheimnisprüfung senden", "发送下一条消息时跳过密钥检查"},
    {"cmd_login", "Authenticate with Lumect", "Autenticarse con Lumect",
     "S'authentifier auprès de Lumect", "Bei Lumect anmelden", "登录 Lumect"},
    {"doctor_shell", "Shell", "Shell", "Shell", "Shell", "Shell"},
    {"doctor_provider", "Provider", "Proveedor", "Fournisseur", "Anbieter", "提供商"},
    {"doctor_config", "Config file", "Archivo de configuración", "Fichier de configuration",
     "Konfigurationsdatei", "配置文件"},
    {"doctor_project_instructions", "Project instructions", "Instrucciones del proyecto",
     "Instructions du projet", "Projektanweisungen", "项目说明"},
    {"doctor_no_instructions", "no AGENTS.md or CLAUDE.md found",
     "no se encontró AGENTS.md ni CLAUDE.md", "aucun AGENTS.md ou CLAUDE.md trouvé",
     "keine AGENTS.md oder CLAUDE.md gefunden", "未找到 AGENTS.md 或 CLAUDE.md"},
    {"running", "Running…", "Ejecutando…", "En cours…", "Läuft…", "运行中…"},
    {"available_commands", "Available commands:", "Comandos disponibles:",
     "Commandes disponibles :", "Verfügbare Befehle:", "可用命令："},
    {"available_skills", "Available skills:", "Habilidades disponibles:",
     "Compétences disponibles :", "Verfügbare Fähigkeiten:", "可用技能："},
    {"no_skills_installed", "No skills installed.", "No hay habilidades instaladas.",
     "Aucune compétence installée.", "Keine Fähigkeiten installiert.", "未安装任何技能。"},
    {"cost_and_tokens", "Cost & tokens:", "Coste y tokens:", "Coût et tokens :", "Kosten & Tokens:",
     "费用与 tokens："},
    {"input", "Input", "Entrada", "Entrée", "Eingabe", "输入"},
    {"output", "Output", "Salida", "Sortie", "Ausgabe", "输出"},
    {"cache_read", "Cache read", "Lectura de caché", "Lecture du cache", "Cache-Lesen", "缓存读取"},
    {"cache_write", "Cache write", "Escritura de caché", "Écriture du cache", "Cache-Schreiben",
     "缓存写入"},
    {"context", "Context", "Contexto", "Contexte", "Kontext", "上下文"},
    {"error", "Error", "Error", "Erreur", "Fehler", "错误"},
    {"paste_expand_hint", "(click pasted label to expand)",
     "(haz clic en la etiqueta pegada para expandir)",
     "(cliquez sur l'étiquette collée pour développer)",
     "(auf die eingefügte Beschriftung klicken zum Ausklappen)", "（点击粘贴标签以展开）"},
    {"paste_collapse_hint", "(click to collapse pasted content)",
     "(haz clic para contraer el contenido pegado)", "(cliquez pour réduire le contenu collé)",
     "(klicken zum Einklappen des eingefügten Inhalts)", "（点击以收起粘贴的内容）"},
}};

using Table = std::map<std::string_view, std::string_view, std::less<>>;

// Built once; never changed afterwards.
const std::map<std::string_view, Table, std::less<>>& Tables() {
  // A function-local static is initialised exactly once, even when several threads make the first
  // call together. Later calls just read, so they can run at the same time without a lock.
  static const auto* tables = [] {
    // Allocated and never deleted, so a lookup made while static objects are being destroyed at
    // exit still finds the maps.
    auto* t = new std::map<std::string_view, Table, std::less<>>();
    // Each row adds its key to all five maps, and the first row creates the maps themselves.
    // Assignment overwrites, so if a key appeared in two rows, the later one would win in every
    // language without any error.
    for (const auto& r : kRows) {
      (*t)[kEnglish][r.key] = r.en;
      (*t)[kSpanish][r.key] = r.es;
      (*t)[kFrench][r.key] = r.fr;
      (*t)[kGerman][r.key] = r.de;
      (*t)[kChinese][r.key] = r.zh;
    }
    return t;
  }();
  return *tables;
}

// The comparison is exact: "DE" and "de_DE" are not known. Both LanguageFromString and SetLanguage
// rely on this check, so a new language has to be added here as well as to Row and Tables;
// otherwise its texts could be reached through TIn alone.
bool IsKnown(std::string_view code) {
  return code == kEnglish || code == kSpanish || code == kFrench || code == kGerman ||
         code == kChinese;
}

// Kept inside a function, like the language below, so that it exists from the first use on, even
// if that use comes from the initialisation of a static object in another source file.
std::shared_mutex& LanguageMutex() {
  static std::shared_mutex mu;
  return mu;
}
// Hold LanguageMutex while using the reference: shared for reading, exclusive for changing. The
// reference must not be kept after the lock is released.
Language& Current() {
  static Language lang(kEnglish);
  return lang;
}

}  // namespace

// "de_DE.UTF-8" becomes "de_de.utf-8", is cut to "de" and accepted. "pt_BR" is cut to "pt", which
// is not known, and gives English.
Language LanguageFromString(std::string_view text) {
  size_t b = text.find_first_not_of(" \t\r\n\v\f");
  // Covers both empty text and text of nothing but white space; without it the substr below would
  // start at npos and throw.
  if (b == std::string_view::npos) return Language(kEnglish);
  size_t e = text.find_last_not_of(" \t\r\n\v\f");
  // For "  Deutsch " b is 2 and e is 8, so the length is 8 - 2 + 1 = 7 and s is "Deutsch".
  std::string s(text.substr(b, e - b + 1));
  // std::tolower is undefined for negative values other than EOF, and bytes of non-ASCII text are
  // negative where char is signed, hence the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // substr stops at the end of the text, so a single letter like "d" is no error; it just fails
  // the check below. Since two characters decide, "french" gives "fr", but "german" is cut to "ge"
  // and gives English.
  std::string head = s.substr(0, 2);
  if (IsKnown(head)) return head;
  return Language(kEnglish);
}

void SetLanguage(std::string_view language) {
  // An unknown code leaves the current language as it was and reports nothing. The check needs no
  // lock, because it reads only the argument and constants.
  if (!IsKnown(language)) return;
  std::unique_lock lock(LanguageMutex());
  // Assigning a string is not atomic; the exclusive lock keeps CurrentLanguage from copying it
  // half changed.
  Current() = std::string(language);
}

Language CurrentLanguage() {
  // The returned copy is made before the lock is released, so the caller owns a string that a
  // later SetLanguage cannot touch.
  std::shared_lock lock(LanguageMutex());
  return Current();
}

// An unknown language and a key missing from a known language take the same way: English first,
// then the key. TIn("xx", "cancelled") finds no map for "xx" and returns "Cancelled.";
// "no_such_key" comes back as itself, so a missing text shows up on screen by its key instead of
// as a blank.
std::string TIn(std::string_view language, Key key) {
  const auto& tables = Tables();
  if (auto t = tables.find(language); t != tables.end()) {
    if (auto it = t->second.find(key); it != t->second.end()) return std::string(it->second);
  }
  // Dereferenced without a check: Tables creates the English map with the first row, so it is
  // there as long as kRows is not empty.
  const auto& en = tables.find(kEnglish)->second;
  if (auto it = en.find(key); it != en.end()) return std::string(it->second);
  return std::string(key);
}

// The lock is held just while the language is copied, not during the search. A SetLanguage running
// at the same time gives this text in either the old or the new language; two calls in a row may
// therefore differ in language.
std::string T(Key key) {
  return TIn(CurrentLanguage(), key);
}

}  // namespace lumect::i18n
