// The terms document shown by the terms screen: a title, an effective date, an introduction
// and ten numbered articles, each a heading and items of a lead-in, a paragraph and an
// optional list.
export interface TermsItem {
  lead: string;
  text: string;
  list?: string[];
}
export interface TermsArticle {
  heading: string;
  items: TermsItem[];
}

export const TERMS = {
  title: "norVex Terms and Conditions",
  effective: "Effective 1 January 2026",
  intro:
    "These terms govern your use of norVex, a desktop application that keeps a library of research papers on your device and can share projects with devices you choose. By continuing you agree to them.",
  articles: [
    { heading: "The application", items: [{ lead: "What it is.", text: "norVex stores papers, notes and annotations in a database on your own device." }] },
    { heading: "Your library", items: [{ lead: "Your data stays yours.", text: "Everything you add stays on this device unless you share a project or export it." }] },
    {
      heading: "Outside services",
      items: [
        {
          lead: "Metadata lookups.",
          text: "To fill in paper details the application asks public metadata services on your behalf.",
          list: ["arXiv for preprints", "Crossref and OpenAlex for DOIs and works", "release information for updates, when you allow it"],
        },
      ],
    },
    { heading: "Sharing", items: [{ lead: "Peer to peer.", text: "Shared projects travel end-to-end encrypted between the devices you invite; you decide who reads and who writes." }] },
    { heading: "Content you add", items: [{ lead: "Your responsibility.", text: "Only add and share documents you have the right to keep and pass on." }] },
    { heading: "Updates", items: [{ lead: "Your choice.", text: "The application looks for new releases only on the schedule you pick, and installs them only when you ask." }] },
    { heading: "No warranty", items: [{ lead: "As is.", text: "The application is provided as is, without warranty of any kind." }] },
    { heading: "Liability", items: [{ lead: "Limits.", text: "Keep backups of your library; the makers are not liable for lost data." }] },
    { heading: "Changes to these terms", items: [{ lead: "Notice.", text: "Changed terms are shown again before they apply to you." }] },
    { heading: "Contact", items: [{ lead: "Questions.", text: "Questions about these terms go to the project's maintainers." }] },
  ] as TermsArticle[],
};
