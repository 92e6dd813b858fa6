// The site's list page as a test reads it: label rows by name, and buttons by their text.

function exactly(text) {
  return new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
}

// The body row whose name cell holds exactly `name`.
export function labelRow(page, name) {
  return page.locator('table.table > tbody > tr').filter({
    has: page.locator('td:first-child', { hasText: exactly(name) }),
  });
}

export async function labelNames(page) {
  return page.locator('table.table > tbody > tr > td:first-child').allTextContents();
}

export async function clickButton(locator, name) {
  await locator.getByRole('button', { name, exact: true }).click();
}
