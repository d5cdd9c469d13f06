// A screen draws itself into `view` and returns what undoes its timers and subscriptions.
export interface Screen {
  id: string;
  title: string;
  icon: string;
  render(view: HTMLElement, navigate: (id: string) => void): () => void;
}
